// Faults for the command's tests on Windows, as tests/fault.cpp makes them
// on Linux: linked into a build of the command of the tests' own
// (quorrel-faults.exe), never the shipped one, whose objects have their
// calls renamed to the fault_ ones here (see CMakeLists.txt). Set in the
// command's environment:
//
//   QUORREL_FAULT=RULE[,RULE...]   RULE is CALL:N[-M]:WHAT, as on Linux.
//       Calls N to M of CALL (counted from 1; M may be *) do WHAT: an errno
//       name (EIO, ENOSPC, EEXIST, EPERM, EACCES, ...; see name_to_number)
//       or a Windows error (ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ...)
//       makes the call fail with it, an errno name taken as its Windows kin
//       for a system call; a signal's name or number (SIGTERM, SIGKILL,
//       SIG9, ...) ends the process just before the call, as a kill does
//       here, with status 128 + its number; CTRL_C has a console's Ctrl+C
//       delivered just before it (see QUORREL_FAULT_EVENTS); PASS (fread
//       only) reports every item read, touching no memory. CALL is one of
//       these, or any: every call below counted in the order made,
//       whatever its name.
//         fwrite fflush fclose fread        the streams
//         fseeko ftello fdopen              _fseeki64, _ftelli64, _fdopen
//                                           and _open_osfhandle
//         openat_excl                       CreateFileW making a new file
//         openat                            any other CreateFileW, _wfopen
//         stat                              GetFileAttributesExW
//         attributes                        GetFileAttributesW
//         fstat                             GetFileInformationByHandle
//         fileid                            GetFileInformationByHandleEx
//         finalpath                         GetFinalPathNameByHandleW
//         findfile                          FindFirstFileW
//         fdatasync renameat unlinkat       FlushFileBuffers, MoveFileExW,
//                                           DeleteFileW
//         close dup fullpath                CloseHandle, DuplicateHandle,
//                                           GetFullPathNameW
//         mark ftruncate chmod              SetFileInformationByHandle,
//                                           setting or clearing the delete
//                                           mark, the end of the file, the
//                                           attributes
//         sleep                             Sleep, between a move's tries
//       Names the command does not call on Windows (linkat, openat_tmpfile)
//       are taken and never met.
//   QUORREL_FAULT_LOG=FILE   appends a line per call of openat_excl,
//       fdatasync and renameat, with the names they were given, their
//       folders left out, and of chmod, with "read-only" or "writable".
//   QUORREL_FAULT_TRACE=FILE   appends the name of every call above, as
//       CALL names it, in the order made, and " failed" after it where it
//       failed.
//   QUORREL_FAULT_CLOCK=SECONDS   the new files' names can be foreseen:
//       the system's random numbers come from that seed.
//   QUORREL_FAULT_EVENTS=FILE   where CTRL_C asks for the event: it makes
//       FILE, and the tests' harness, which watches for it, removes it and
//       sends the process SIGINT, as wine's server sends it for a console's
//       control event (GenerateConsoleCtrlEvent, Ctrl+C on the console)
//       and a terminal for Ctrl+C; wine hands it to the system's own
//       handling of the event, which calls the command's handler on a
//       thread of its own. The call then waits till that handler has taken
//       the event up (reached the lock of what it undoes), or the process
//       has ended, as wine's own handling ends one with none; where the
//       event has not come in ten seconds, it ends the process with
//       status 125.

#define _CRT_RAND_S
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace
{

enum Call {
    FWRITE,
    FFLUSH,
    FCLOSE,
    FREAD,
    FSEEKO,
    FTELLO,
    FDOPEN,
    FDATASYNC,
    RENAMEAT,
    OPENAT_EXCL,
    OPENAT,
    STAT,
    ATTRIBUTES,
    FSTAT,
    FILEID,
    FINALPATH,
    FINDFILE,
    UNLINKAT,
    CLOSE,
    DUP,
    FULLPATH,
    MARK,
    FTRUNCATE,
    CHMOD,
    SLEEP,
    ANY,   // every call above, in the order made
    UNMET, // calls of the Linux layer, which never come here
    CALLS
};
const char *const call_names[UNMET] = {
    "fwrite",    "fflush",   "fclose",     "fread",    "fseeko",
    "ftello",    "fdopen",   "fdatasync",  "renameat", "openat_excl",
    "openat",    "stat",     "attributes", "fstat",    "fileid",
    "finalpath", "findfile", "unlinkat",   "close",    "dup",
    "fullpath",  "mark",     "ftruncate",  "chmod",    "sleep",
    "any"};
const char *const unmet_names[] = {"linkat", "openat_tmpfile"};

// WHAT for a call that reports success without doing anything.
const int pass = -1;

// WHAT for a console's control event.
const int ctrl_c = -2;

struct Rule {
    int call;
    long from, to;
    int err;     // an errno value, pass, or 0
    DWORD error; // the Windows error that goes with it
    int sig;     // a signal's number, ctrl_c, or 0
};

Rule rules[16];
int nrules = -1; // -1 until the environment is read
long counts[CALLS];

// The handler that the command gave for a console's control events; the
// thread the system runs it on for an event; whether it has reached the
// lock of what it undoes there.
PHANDLER_ROUTINE console_handler;
volatile DWORD event_thread;
volatile LONG reached;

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
        {"EINTR", EINTR, ERROR_OPERATION_ABORTED, 0},
        {"ENAMETOOLONG", ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, 0},
        {"EMFILE", EMFILE, ERROR_TOO_MANY_OPEN_FILES, 0},
        {"ENOMEM", ENOMEM, ERROR_NOT_ENOUGH_MEMORY, 0},
        {"EROFS", EACCES, ERROR_WRITE_PROTECT, 0},
        {"EPIPE", EPIPE, ERROR_NO_DATA, 0},
        {"EFBIG", EFBIG, ERROR_FILE_TOO_LARGE, 0},
        {"EAGAIN", EAGAIN, ERROR_NOT_READY, 0},
        {"ESPIPE", ESPIPE, ERROR_SEEK, 0},
        {"EOVERFLOW", EINVAL, ERROR_ARITHMETIC_OVERFLOW, 0},
        {"EBADF", EBADF, ERROR_INVALID_HANDLE, 0},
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
        {"CTRL_C", 0, 0, ctrl_c},
        {"PASS", pass, 0, 0},
    };
    for (const auto &n : names)
        if (strcmp(s, n.name) == 0) {
            *err = n.err;
            *error = n.error;
            *sig = n.sig;
            return 0;
        }
    char *end;
    *err = 0;
    *error = 0;
    *sig = strncmp(s, "SIG", 3) == 0 ? int(strtol(s + 3, &end, 10)) : 0;
    return *sig > 0 && *end == '\0' ? 0 : -1;
}

// The files that QUORREL_FAULT_TRACE and QUORREL_FAULT_LOG name, opened
// once, with the rules: a console event's thread appends to them while the
// thread it has stopped may hold the process's heap, which opening a file
// by its name takes.
HANDLE trace_file = INVALID_HANDLE_VALUE, log_file = INVALID_HANDLE_VALUE;

// Opens the file that the environment variable var names for appending, or
// returns INVALID_HANDLE_VALUE.
HANDLE
open_appending(const char *var)
{
    const char *path = getenv(var);
    if (path == NULL || *path == '\0')
        return INVALID_HANDLE_VALUE;
    return CreateFileA(path, FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// Reads QUORREL_FAULT once; a rule it cannot read ends the process, so that
// a test never passes with its fault silently missing. Opens the files that
// calls are traced and logged to.
void
read_rules()
{
    if (nrules >= 0)
        return;
    nrules = 0;
    const DWORD saved = GetLastError();
    trace_file = open_appending("QUORREL_FAULT_TRACE");
    log_file = open_appending("QUORREL_FAULT_LOG");
    SetLastError(saved);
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

// Appends line to the file open on h, if it is. Not through the C
// library's streams, whose calls are counted, nor through anything that
// takes the heap.
void
append(HANDLE h, const char *line)
{
    const DWORD saved = GetLastError();
    DWORD done;
    if (h != INVALID_HANDLE_VALUE)
        WriteFile(h, line, DWORD(strlen(line)), &done, NULL);
    SetLastError(saved);
}

// Has a console's Ctrl+C delivered: asks the tests' harness for it, which
// sends SIGINT as wine's server does; then waits till the command's handler
// has taken it up, while the system ends the process where the command has
// no handler. An event that wine never delivers, in ten seconds however
// loaded the machine, ends the process with status 125: the tests' harness
// runs such a run once more, and so never mistakes wine's loss for a hang.
void
console_event()
{
    const DWORD saved = GetLastError();
    const int saved_errno = errno;
    const char *ask = getenv("QUORREL_FAULT_EVENTS");
    HANDLE h = ask != NULL && *ask != '\0'
                   ? CreateFileA(ask, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE)
        abort();
    CloseHandle(h);
    const ULONGLONG given_up = GetTickCount64() + 10000;
    while (!reached) {
        if (GetTickCount64() > given_up)
            TerminateProcess(GetCurrentProcess(), 125);
        Sleep(1);
    }
    SetLastError(saved);
    errno = saved_errno;
}

// Returns whether rule r, for call c, applies to the call numbered n.
bool
applies(const Rule &r, int c, long n)
{
    return r.call == c && n >= r.from && (r.to < 0 || n <= r.to);
}

// Counts a call of c, under its own name and as one of any; ends the
// process, or delivers a console event, where a rule gives a signal for
// it. Returns the rule that makes the call fail, or NULL.
const Rule *
fault(Call c)
{
    read_rules();
    const long n = ++counts[c], any = ++counts[ANY];
    const Rule *failing = NULL;
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if (!applies(r, c, n) && !applies(r, ANY, any))
            continue;
        if (r.sig == ctrl_c)
            console_event();
        else if (r.sig != 0)
            TerminateProcess(GetCurrentProcess(), 128u + unsigned(r.sig));
        else
            failing = &r;
    }
    return failing;
}

// Traces a call of c, made or failed by a rule: failed says whether it
// failed, either way.
void
trace(Call c, bool failed)
{
    read_rules();
    char line[48] = "";
    strcat(line, call_names[c]);
    strcat(line, failed ? " failed\n" : "\n");
    append(trace_file, line);
}

// Makes a system call of c, which returns failure where it fails, by make;
// or fails it, with the rule's Windows error, where a rule says so. Traces
// it, and returns what it returned.
template <typename R, typename F>
R
through(Call c, R failure, F make)
{
    if (const Rule *r = fault(c)) {
        trace(c, true);
        SetLastError(r->error);
        return failure;
    }
    const R rc = make();
    const DWORD e = GetLastError();
    trace(c, rc == failure);
    SetLastError(e);
    return rc;
}

// As through, for a call of the C library's, which fails with errno.
template <typename R, typename F>
R
through_crt(Call c, R failure, F make)
{
    if (const Rule *r = fault(c)) {
        trace(c, true);
        errno = r->err;
        return failure;
    }
    const R rc = make();
    const int e = errno;
    trace(c, rc == failure);
    errno = e;
    return rc;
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

// Appends a line to the log: what, then the names a and b, if given.
void
note(const char *what, const wchar_t *a, const wchar_t *b)
{
    read_rules();
    char na[1024], nb[1024], line[2100];
    snprintf(line, sizeof line, "%s%s%s%s%s\n", what, a != NULL ? " " : "",
             a != NULL ? base_name(a, na, sizeof na) : "", b != NULL ? " " : "",
             b != NULL ? base_name(b, nb, sizeof nb) : "");
    append(log_file, line);
}

} // namespace

extern "C" {

size_t
fault_fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
    if (const Rule *r = fault(FWRITE)) {
        trace(FWRITE, true);
        errno = r->err;
        return 0;
    }
    const size_t put = fwrite(p, size, n, fp);
    const int e = errno;
    trace(FWRITE, put != n);
    errno = e;
    return put;
}

int
fault_fflush(FILE *fp)
{
    return through_crt(FFLUSH, EOF, [&] { return fflush(fp); });
}

// Fails after it has closed the stream, as a close that loses data does.
int
fault_fclose(FILE *fp)
{
    const Rule *r = fault(FCLOSE);
    const int rc = fclose(fp);
    const int e = errno;
    trace(FCLOSE, r != NULL || rc != 0);
    errno = r != NULL ? r->err : e;
    return r != NULL ? EOF : rc;
}

size_t
fault_fread(void *p, size_t size, size_t n, FILE *fp)
{
    if (const Rule *r = fault(FREAD)) {
        trace(FREAD, r->err != pass);
        if (r->err == pass)
            return n;
        errno = r->err;
        return 0;
    }
    const size_t got = fread(p, size, n, fp);
    trace(FREAD, got != n);
    return got;
}

static int __cdecl fseeki64(FILE *fp, __int64 off, int whence)
{
    return through_crt(FSEEKO, -1, [&] { return _fseeki64(fp, off, whence); });
}

static __int64 __cdecl ftelli64(FILE *fp)
{
    const __int64 failure = -1;
    return through_crt(FTELLO, failure, [&] { return _ftelli64(fp); });
}

static FILE *__cdecl fdopen_(int fd, const char *mode)
{
    return through_crt(FDOPEN, static_cast<FILE *>(NULL),
                       [&] { return _fdopen(fd, mode); });
}

static int __cdecl open_osfhandle(intptr_t h, int flags)
{
    return through_crt(FDOPEN, -1, [&] { return _open_osfhandle(h, flags); });
}

static FILE *__cdecl wfopen(const wchar_t *path, const wchar_t *mode)
{
    return through_crt(OPENAT, static_cast<FILE *>(NULL),
                       [&] { return _wfopen(path, mode); });
}

static BOOL WINAPI
flush_file_buffers(HANDLE h)
{
    note("fdatasync", NULL, NULL);
    return through(FDATASYNC, FALSE, [&] { return FlushFileBuffers(h); });
}

static BOOL WINAPI
move_file_ex(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    note("renameat", from, to);
    return through(RENAMEAT, FALSE,
                   [&] { return MoveFileExW(from, to, flags); });
}

static BOOL WINAPI
delete_file(LPCWSTR path)
{
    return through(UNLINKAT, FALSE, [&] { return DeleteFileW(path); });
}

static HANDLE WINAPI
create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
            DWORD how, DWORD flags, HANDLE model)
{
    if (how == CREATE_NEW)
        note("openat_excl", path, NULL);
    return through(
        how == CREATE_NEW ? OPENAT_EXCL : OPENAT, INVALID_HANDLE_VALUE, [&] {
            return CreateFileW(path, access, share, sa, how, flags, model);
        });
}

static BOOL WINAPI
get_file_attributes_ex(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    return through(STAT, FALSE,
                   [&] { return GetFileAttributesExW(path, level, info); });
}

static DWORD WINAPI
get_file_attributes(LPCWSTR path)
{
    return through(ATTRIBUTES, INVALID_FILE_ATTRIBUTES,
                   [&] { return GetFileAttributesW(path); });
}

static BOOL WINAPI
get_file_information(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info)
{
    return through(FSTAT, FALSE,
                   [&] { return GetFileInformationByHandle(h, info); });
}

static BOOL WINAPI
set_file_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info,
                     DWORD size)
{
    const Call c = what == FileDispositionInfo ? MARK
                   : what == FileEndOfFileInfo ? FTRUNCATE
                                               : CHMOD;
    if (c == CHMOD)
        note(static_cast<FILE_BASIC_INFO *>(info)->FileAttributes &
                     FILE_ATTRIBUTE_READONLY
                 ? "chmod read-only"
                 : "chmod writable",
             NULL, NULL);
    return through(c, FALSE, [&] {
        return SetFileInformationByHandle(h, what, info, size);
    });
}

static BOOL WINAPI
close_handle(HANDLE h)
{
    return through(CLOSE, FALSE, [&] { return CloseHandle(h); });
}

static BOOL WINAPI
duplicate_handle(HANDLE from_process, HANDLE h, HANDLE to_process,
                 LPHANDLE copy, DWORD access, BOOL inherit, DWORD options)
{
    return through(DUP, FALSE, [&] {
        return DuplicateHandle(from_process, h, to_process, copy, access,
                               inherit, options);
    });
}

static DWORD WINAPI
get_full_path_name(LPCWSTR path, DWORD size, LPWSTR buf, LPWSTR *part)
{
    return through(FULLPATH, DWORD(0),
                   [&] { return GetFullPathNameW(path, size, buf, part); });
}

// The command's handler, as the system runs it for an event: noted first.
static BOOL WINAPI
on_event(DWORD event)
{
    event_thread = GetCurrentThreadId();
    return console_handler(event);
}

// Puts on_event in the place of the command's handler.
static BOOL WINAPI
set_console_ctrl_handler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler == NULL || !add)
        return SetConsoleCtrlHandler(handler, add);
    console_handler = handler;
    return SetConsoleCtrlHandler(on_event, TRUE);
}

// Notes that the command's handler has reached its lock.
static void WINAPI
enter_critical_section(LPCRITICAL_SECTION lock)
{
    if (event_thread != 0 && GetCurrentThreadId() == event_thread)
        InterlockedExchange(&reached, 1);
    EnterCriticalSection(lock);
}

static BOOL WINAPI
get_file_information_ex(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info,
                        DWORD size)
{
    return through(FILEID, FALSE, [&] {
        return GetFileInformationByHandleEx(h, what, info, size);
    });
}

static DWORD WINAPI
get_final_path_name(HANDLE h, LPWSTR buf, DWORD size, DWORD flags)
{
    return through(FINALPATH, DWORD(0), [&] {
        return GetFinalPathNameByHandleW(h, buf, size, flags);
    });
}

static HANDLE WINAPI
find_first_file(LPCWSTR path, LPWIN32_FIND_DATAW data)
{
    return through(FINDFILE, INVALID_HANDLE_VALUE,
                   [&] { return FindFirstFileW(path, data); });
}

static void WINAPI
sleep(DWORD ms)
{
    if (fault(SLEEP) == NULL)
        Sleep(ms);
    trace(SLEEP, false);
}

// The system's random numbers, drawn from a seed where names are to be
// foreseen.
static errno_t __cdecl random_number(unsigned int *r)
{
    static unsigned long long seed;
    const char *fixed = getenv("QUORREL_FAULT_CLOCK");
    if (fixed == NULL)
        return rand_s(r);
    if (seed == 0)
        seed = strtoull(fixed, NULL, 10) | 1;
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    *r = static_cast<unsigned int>(seed >> 32);
    return 0;
}

// What the command's calls through the import table reach instead.
int(__cdecl *fault_imp__fseeki64)(FILE *, __int64, int) = fseeki64;
__int64(__cdecl *fault_imp__ftelli64)(FILE *) = ftelli64;
FILE *(__cdecl *fault_imp__fdopen)(int, const char *) = fdopen_;
int(__cdecl *fault_imp__open_osfhandle)(intptr_t, int) = open_osfhandle;
FILE *(__cdecl *fault_imp__wfopen)(const wchar_t *, const wchar_t *) = wfopen;
errno_t(__cdecl *fault_imp_rand_s)(unsigned int *) = random_number;
BOOL(WINAPI *fault_imp_FlushFileBuffers)(HANDLE) = flush_file_buffers;
BOOL(WINAPI *fault_imp_MoveFileExW)(LPCWSTR, LPCWSTR, DWORD) = move_file_ex;
BOOL(WINAPI *fault_imp_DeleteFileW)(LPCWSTR) = delete_file;
HANDLE(WINAPI *fault_imp_CreateFileW)
(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
 HANDLE) = create_file;
BOOL(WINAPI *fault_imp_GetFileAttributesExW)
(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID) = get_file_attributes_ex;
DWORD(WINAPI *fault_imp_GetFileAttributesW)(LPCWSTR) = get_file_attributes;
BOOL(WINAPI *fault_imp_GetFileInformationByHandle)
(HANDLE, LPBY_HANDLE_FILE_INFORMATION) = get_file_information;
BOOL(WINAPI *fault_imp_SetFileInformationByHandle)
(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) = set_file_information;
BOOL(WINAPI *fault_imp_CloseHandle)(HANDLE) = close_handle;
BOOL(WINAPI *fault_imp_DuplicateHandle)
(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD) = duplicate_handle;
DWORD(WINAPI *fault_imp_GetFullPathNameW)
(LPCWSTR, DWORD, LPWSTR, LPWSTR *) = get_full_path_name;
BOOL(WINAPI *fault_imp_SetConsoleCtrlHandler)
(PHANDLER_ROUTINE, BOOL) = set_console_ctrl_handler;
void(WINAPI *fault_imp_EnterCriticalSection)(LPCRITICAL_SECTION) =
    enter_critical_section;
BOOL(WINAPI *fault_imp_GetFileInformationByHandleEx)
(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) = get_file_information_ex;
DWORD(WINAPI *fault_imp_GetFinalPathNameByHandleW)
(HANDLE, LPWSTR, DWORD, DWORD) = get_final_path_name;
HANDLE(WINAPI *fault_imp_FindFirstFileW)
(LPCWSTR, LPWIN32_FIND_DATAW) = find_first_file;
void(WINAPI *fault_imp_Sleep)(DWORD) = sleep;
}
