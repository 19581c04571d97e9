// Faults for the command's tests on Windows, as tests/fault.cpp makes them
// on Linux: linked into a build of the command of the tests' own
// (quorrel-faults.exe), never the shipped one, whose objects have their
// calls renamed to the fault_ ones here (see CMakeLists.txt). Set in the
// command's environment:
//
//   QUORREL_FAULT=RULE[,RULE...]   RULE is CALL:N[-M]:WHAT, as on Linux.
//       Calls N to M of CALL (counted from 1; M may be *) do WHAT: an errno
//       name (EIO, ENOSPC, EEXIST, EPERM, EACCES, EINVAL, EBUSY, EXDEV,
//       EDQUOT, EOPNOTSUPP, ENOENT) or a Windows error (ERROR_DISK_FULL,
//       ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION,
//       ...) makes the call fail with it, an errno name taken as its Windows
//       kin for a system call; a signal name (SIGTERM, SIGKILL, ...) ends the
//       process just before the call, as a kill does here, with status 128 +
//       its number; PASS (fread only) reports every item read, touching no
//       memory. CALL is one of fwrite, fflush, fclose, fread, fseeko
//       (_fseeki64), fdatasync (FlushFileBuffers), renameat (MoveFileExW),
//       openat_excl (CreateFileW making a new file), stat
//       (GetFileAttributesExW), mark (SetFileInformationByHandle setting
//       or clearing the delete-on-close mark), sleep (Sleep, between a
//       refused move's tries). Names the command does not
//       call on Windows (linkat, openat_tmpfile) are taken and never met.
//   QUORREL_FAULT_LOG=FILE   appends a line per call of openat_excl,
//       fdatasync and renameat, with the names they were given, their
//       folders left out.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace
{

enum Call {
    FWRITE,
    FFLUSH,
    FCLOSE,
    FREAD,
    FSEEKO,
    FDATASYNC,
    RENAMEAT,
    OPENAT_EXCL,
    STAT,
    MARK,
    SLEEP,
    UNMET, // calls of the Linux layer, which never come here
    CALLS
};
const char *const call_names[UNMET] = {
    "fwrite",   "fflush",      "fclose", "fread", "fseeko", "fdatasync",
    "renameat", "openat_excl", "stat",   "mark",  "sleep"};
const char *const unmet_names[] = {"linkat", "openat_tmpfile"};

// WHAT for a call that reports success without doing anything.
const int pass = -1;

struct Rule {
    int call;
    long from, to;
    int err;     // an errno value, pass, or 0
    DWORD error; // the Windows error that goes with it
    int sig;     // a signal's number, or 0
};

Rule rules[16];
int nrules = -1; // -1 until the environment is read
long counts[CALLS];

// Fills *err, *error and *sig from WHAT's name s. Returns 0, or -1 if it
// names nothing known.
int
name_to_number(const char *s, int *err, DWORD *error, int *sig)
{
    static const struct {
        const char *name;
        int err;
        DWORD error;
        int sig;
    } names[] = {
        {"EIO", EIO, ERROR_WRITE_FAULT, 0},
        {"ENOSPC", ENOSPC, ERROR_DISK_FULL, 0},
        {"EEXIST", EEXIST, ERROR_FILE_EXISTS, 0},
        {"EPERM", EPERM, ERROR_ACCESS_DENIED, 0},
        {"EACCES", EACCES, ERROR_ACCESS_DENIED, 0},
        {"EINVAL", EINVAL, ERROR_INVALID_FUNCTION, 0},
        {"EBUSY", EBUSY, ERROR_SHARING_VIOLATION, 0},
        {"EXDEV", EXDEV, ERROR_NOT_SAME_DEVICE, 0},
        {"EDQUOT", ENOSPC, ERROR_HANDLE_DISK_FULL, 0},
        {"EOPNOTSUPP", ENOSYS, ERROR_NOT_SUPPORTED, 0},
        {"ENOENT", ENOENT, ERROR_FILE_NOT_FOUND, 0},
        {"ERROR_DISK_FULL", ENOSPC, ERROR_DISK_FULL, 0},
        {"ERROR_ACCESS_DENIED", EACCES, ERROR_ACCESS_DENIED, 0},
        {"ERROR_SHARING_VIOLATION", EACCES, ERROR_SHARING_VIOLATION, 0},
        {"ERROR_LOCK_VIOLATION", EACCES, ERROR_LOCK_VIOLATION, 0},
        {"ERROR_NOT_SAME_DEVICE", EXDEV, ERROR_NOT_SAME_DEVICE, 0},
        {"ERROR_FILE_EXISTS", EEXIST, ERROR_FILE_EXISTS, 0},
        {"ERROR_INVALID_FUNCTION", EINVAL, ERROR_INVALID_FUNCTION, 0},
        {"SIGHUP", 0, 0, 1},
        {"SIGINT", 0, 0, 2},
        {"SIGKILL", 0, 0, 9},
        {"SIGTERM", 0, 0, 15},
        {"PASS", pass, 0, 0},
    };
    for (const auto &n : names)
        if (strcmp(s, n.name) == 0) {
            *err = n.err;
            *error = n.error;
            *sig = n.sig;
            return 0;
        }
    return -1;
}

// Reads QUORREL_FAULT once; a rule it cannot read ends the process, so that
// a test never passes with its fault silently missing.
void
read_rules()
{
    if (nrules >= 0)
        return;
    nrules = 0;
    const char *env = getenv("QUORREL_FAULT");
    if (env == NULL)
        return;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", env);
    for (char *save = NULL, *r = strtok_r(buf, ",", &save); r != NULL;
         r = strtok_r(NULL, ",", &save)) {
        char call[32], range[32], what[32];
        Rule &rule = rules[nrules];
        if (nrules == 16 ||
            sscanf(r, "%31[^:]:%31[^:]:%31s", call, range, what) != 3 ||
            name_to_number(what, &rule.err, &rule.error, &rule.sig) != 0)
            abort();
        rule.call = -1;
        for (int c = 0; c < UNMET; c++)
            if (strcmp(call, call_names[c]) == 0)
                rule.call = c;
        for (const char *name : unmet_names)
            if (strcmp(call, name) == 0)
                rule.call = UNMET;
        char *end;
        rule.from = rule.to = strtol(range, &end, 10);
        if (*end == '-')
            rule.to =
                strcmp(end + 1, "*") == 0 ? -1 : strtol(end + 1, NULL, 10);
        if (rule.call < 0 || rule.from < 1)
            abort();
        nrules++;
    }
}

// Counts a call of c; ends the process where a rule gives a signal for it.
// Returns the rule that makes the call fail, or NULL.
const Rule *
fault(Call c)
{
    read_rules();
    const long n = ++counts[c];
    const Rule *failing = NULL;
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if (r.call != c || n < r.from || (r.to >= 0 && n > r.to))
            continue;
        if (r.sig != 0)
            TerminateProcess(GetCurrentProcess(), 128u + unsigned(r.sig));
        failing = &r;
    }
    return failing;
}

// The last component of the wide path w, in UTF-8, in buf.
const char *
base_name(const wchar_t *w, char *buf, int size)
{
    const wchar_t *base = w;
    for (const wchar_t *p = w; *p != 0; p++)
        if (*p == L'\\' || *p == L'/')
            base = p + 1;
    if (WideCharToMultiByte(CP_UTF8, 0, base, -1, buf, size, NULL, NULL) <= 0)
        buf[0] = '\0';
    return buf;
}

// Appends a line to the log: what, then the names a and b, if given. Not
// through the C library's streams, whose calls are counted.
void
note(const char *what, const wchar_t *a, const wchar_t *b)
{
    const char *log = getenv("QUORREL_FAULT_LOG");
    if (log == NULL || *log == '\0')
        return;
    const DWORD saved = GetLastError();
    char na[1024], nb[1024], line[2100];
    const int n = snprintf(
        line, sizeof line, "%s%s%s%s%s\n", what, a != NULL ? " " : "",
        a != NULL ? base_name(a, na, sizeof na) : "", b != NULL ? " " : "",
        b != NULL ? base_name(b, nb, sizeof nb) : "");
    HANDLE h = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD done;
    if (h != INVALID_HANDLE_VALUE) {
        if (n > 0)
            WriteFile(h, line, DWORD(n), &done, NULL);
        CloseHandle(h);
    }
    SetLastError(saved);
}

} // namespace

extern "C" {

size_t
fault_fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
    if (const Rule *r = fault(FWRITE)) {
        errno = r->err;
        return 0;
    }
    return fwrite(p, size, n, fp);
}

int
fault_fflush(FILE *fp)
{
    if (const Rule *r = fault(FFLUSH)) {
        errno = r->err;
        return EOF;
    }
    return fflush(fp);
}

// Fails after it has closed the stream, as a close that loses data does.
int
fault_fclose(FILE *fp)
{
    const Rule *r = fault(FCLOSE);
    const int rc = fclose(fp);
    if (r != NULL) {
        errno = r->err;
        return EOF;
    }
    return rc;
}

size_t
fault_fread(void *p, size_t size, size_t n, FILE *fp)
{
    if (const Rule *r = fault(FREAD)) {
        if (r->err == pass)
            return n;
        errno = r->err;
        return 0;
    }
    return fread(p, size, n, fp);
}

static int __cdecl fseeki64(FILE *fp, __int64 off, int whence)
{
    if (const Rule *r = fault(FSEEKO)) {
        errno = r->err;
        return -1;
    }
    return _fseeki64(fp, off, whence);
}

static BOOL WINAPI
flush_file_buffers(HANDLE h)
{
    note("fdatasync", NULL, NULL);
    if (const Rule *r = fault(FDATASYNC)) {
        SetLastError(r->error);
        return FALSE;
    }
    return FlushFileBuffers(h);
}

static BOOL WINAPI
move_file_ex(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    note("renameat", from, to);
    if (const Rule *r = fault(RENAMEAT)) {
        SetLastError(r->error);
        return FALSE;
    }
    return MoveFileExW(from, to, flags);
}

static HANDLE WINAPI
create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
            DWORD how, DWORD flags, HANDLE model)
{
    if (how == CREATE_NEW) {
        note("openat_excl", path, NULL);
        if (const Rule *r = fault(OPENAT_EXCL)) {
            SetLastError(r->error);
            return INVALID_HANDLE_VALUE;
        }
    }
    return CreateFileW(path, access, share, sa, how, flags, model);
}

static BOOL WINAPI
get_file_attributes_ex(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    if (const Rule *r = fault(STAT)) {
        SetLastError(r->error);
        return FALSE;
    }
    return GetFileAttributesExW(path, level, info);
}

static BOOL WINAPI
set_file_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info,
                     DWORD size)
{
    if (what == FileDispositionInfo)
        if (const Rule *r = fault(MARK)) {
            SetLastError(r->error);
            return FALSE;
        }
    return SetFileInformationByHandle(h, what, info, size);
}

static void WINAPI
sleep(DWORD ms)
{
    fault(SLEEP);
    Sleep(ms);
}

// What the command's calls through the import table reach instead.
int(__cdecl *fault_imp__fseeki64)(FILE *, __int64, int) = fseeki64;
BOOL(WINAPI *fault_imp_FlushFileBuffers)(HANDLE) = flush_file_buffers;
BOOL(WINAPI *fault_imp_MoveFileExW)(LPCWSTR, LPCWSTR, DWORD) = move_file_ex;
HANDLE(WINAPI *fault_imp_CreateFileW)
(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
 HANDLE) = create_file;
BOOL(WINAPI *fault_imp_GetFileAttributesExW)
(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID) = get_file_attributes_ex;
BOOL(WINAPI *fault_imp_SetFileInformationByHandle)
(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) = set_file_information;
void(WINAPI *fault_imp_Sleep)(DWORD) = sleep;
}
