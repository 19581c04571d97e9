/*
 * The primitives of the output's policy (output.h) on Windows, and the
 * command's few other services. Paths travel through the logic as UTF-8
 * made from the wide command line, lone surrogates kept as they are, and go
 * to every call that takes a path as the UTF-16 they came from: no name is
 * changed or best-fitted on the way.
 *
 * What may stand at the output path, and what is done there (find):
 *
 *   At the path                          Done
 *   nothing                              a new file moved there once whole
 *   a file, or a link                    a new file moved over it, by the
 *                                        name the folder lists it under
 *                                        (its long name, in its own case)
 *   a device or pipe: a path in the      written where it stands, opened
 *     device namespace, \\.\NAME or     once the inputs are loaded and
 *     \\?\NAME, \\.\pipe\NAME or        only if it is a device or pipe; a
 *     \\?\pipe\NAME, and NUL and CON    pipe whose every instance is busy
 *     come to be; what a path opens as   is waited for
 *     a device
 *   a folder, a file's stream (NAME:S)   refused
 *
 * A link is told by the system's word (a reparse point) or, where a link
 * opens as the file it leads to (wine's of the host's files), by that
 * file's final name, not the one listed at the path. Neither way rewrites
 * a link in place; only a reparse point, opened itself, is removed after a
 * failure: anything else removed through a link would be what it leads to.
 *
 * How each step of the policy's ways goes here:
 *
 *   make UNNAMED    CANNOT_MAKE: Windows has no such files
 *   make NAMED      CreateFileW, CREATE_NEW, then marked for deletion at
 *                   its last close, so that however the process ends it
 *                   goes with it; where it cannot be marked, it is removed
 *                   by name after a failure. CANNOT_MAKE where the folder
 *                   may not be written or the name cannot be made there
 *                   (cannot_make); any error not foreseen ends the run
 *   put in place    MoveFileExW, write-through, the mark lifted for each
 *                   try and put back after, and a read-only old file's
 *                   attribute too; another process holding either file (a
 *                   virus scanner, an indexer, another run) may refuse it:
 *                   tried again for about a second, then REFUSED, as across
 *                   volumes. A mark that cannot be lifted ends the run.
 *   rewrite         the old file, if still the one found and no link;
 *                   HELD where another process holds it without sharing
 *                   its writing, which ends the run with a message of its
 *                   own
 *   flush           FlushFileBuffers; ERROR_INVALID_FUNCTION taken for done
 *   no room         ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL; the run then
 *                   fails (sys_rewrites_for_room)
 *
 * The file written is held on a handle of its own while the policy writes
 * a stream on a copy. What a console's control event (Ctrl+C, Ctrl+Break,
 * its window closed) undoes is one record (undo), changed only under its
 * lock, which a move and the making of a new file hold too. Its handler is
 * installed as the process starts; an event ends the process as soon as no
 * step under way holds that lock, by whichever thread meets it first: the
 * writer stopped if it rewrites a file, that file emptied, a new file that
 * could not be marked removed. Nothing is done under the lock but the
 * steps it guards. A kill cannot be caught, as SIGKILL cannot.
 *
 * After a failure the file found is removed if it is still the very one:
 * told by volume, file ID (128 bits where the system tells them, as ReFS
 * needs), creation and last write time and size, through the handle that
 * checked it, its read-only attribute cleared first. A time that a file
 * system stamps only as the file is closed (FAT's) is taken up after the
 * close.
 */

#define _CRT_RAND_S
#include "os.h"
#include "output.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

/* Returns 1 if w[i] opens a surrogate pair. */
static int
pair_at(const wchar_t *w, size_t i)
{
    return w[i] >= 0xD800 && w[i] < 0xDC00 && w[i + 1] >= 0xDC00 &&
           w[i + 1] < 0xE000;
}

/*
 * Returns a new UTF-8 copy of the UTF-16 string w, a lone surrogate encoded
 * as if it were a character, so that to_utf16 gives w back; or NULL.
 */
static char *
to_utf8(const wchar_t *w)
{
    size_t n = 0;
    for (size_t i = 0; w[i] != 0; i++)
        n += w[i] < 0x80 ? 1 : w[i] < 0x800 ? 2 : pair_at(w, i) ? (i++, 4) : 3;
    char *s = static_cast<char *>(malloc(n + 1));
    if (s == NULL)
        return NULL;
    char *p = s;
    for (size_t i = 0; w[i] != 0; i++) {
        unsigned long c = w[i];
        if (pair_at(w, i)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00u);
            i++;
        }
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
            continue;
        }
        int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
        *p++ = static_cast<char>(lead[tail] | (c >> (6 * tail)));
        while (tail-- > 0)
            *p++ = static_cast<char>(0x80 | ((c >> (6 * tail)) & 0x3F));
    }
    *p = '\0';
    return s;
}

/*
 * Returns a new UTF-16 copy of the UTF-8 string s, as to_utf8 makes them;
 * a byte that begins no sequence becomes U+FFFD. Returns NULL on failure.
 */
static wchar_t *
to_utf16(const char *s)
{
    const size_t len = strlen(s);
    wchar_t *w = static_cast<wchar_t *>(malloc((len + 1) * sizeof *w));
    if (w == NULL)
        return NULL;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(s);
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        const int tail = b[i] < 0x80             ? 0
                         : (b[i] & 0xE0) == 0xC0 ? 1
                         : (b[i] & 0xF0) == 0xE0 ? 2
                         : (b[i] & 0xF8) == 0xF0 ? 3
                                                 : -1;
        unsigned long c = tail == 0 ? b[i] : b[i] & (0x3Fu >> tail);
        int k = 1;
        for (; tail > 0 && k <= tail && (b[i + k] & 0xC0) == 0x80; k++)
            c = (c << 6) | (b[i + k] & 0x3Fu);
        if (tail < 0 || k != tail + 1) {
            c = 0xFFFD;
            k = 1;
        }
        i += static_cast<size_t>(k);
        if (c >= 0x10000) {
            w[n++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            c = 0xDC00 + ((c - 0x10000) & 0x3FF);
        }
        w[n++] = static_cast<wchar_t>(c);
    }
    w[n] = 0;
    return w;
}

/* ---- What a console's control event undoes. ---- */

/*
 * What a console's control event undoes before the process ends, and a
 * failure too (undo_now): the file open on rewriting, emptied; the new file
 * unmarked, which could not be marked for deletion, removed by name. Only
 * the thread that writes changes it, under lock, which the steps that must
 * not be cut in two (a new file made and marked, a move) hold as well. An
 * event that comes while the lock is held waits for it; the first thread
 * to meet the event, the handler's or the writer's as it takes or lets go
 * of the lock, ends the process (ending), and the other waits for that.
 */
static struct undo {
    HANDLE rewriting;
    const wchar_t *unmarked;
    DWORD writer; /* the thread that writes */
    CRITICAL_SECTION lock;
    volatile LONG event;  /* a console's control event has come */
    volatile LONG ending; /* a thread ends the process */
} undo;

/* Empties the file open on h. Returns 0, or -1 on failure. */
static int
empty(HANDLE h)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : -1;
}

/* Undoes what the record held: empties rewriting, removes unmarked, either
 * may be NULL. Doing it twice does no harm. */
static void
undo_now(HANDLE rewriting, const wchar_t *unmarked)
{
    if (rewriting != NULL)
        empty(rewriting);
    if (unmarked != NULL)
        DeleteFileW(unmarked);
}

/*
 * Undoes what the record held and ends the process as the system's own
 * handler would; where a file is rewritten by the writer, another thread,
 * that thread is stopped first, so that nothing more reaches the file once
 * emptied. Holds no lock, and takes none that the writer, stopped anywhere,
 * could hold: only calls of the system's kernel.
 */
static void
end_now(HANDLE rewriting, const wchar_t *unmarked, int writer)
{
    if (rewriting != NULL && !writer) {
        HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
                              undo.writer);
        /* Only once this reads back where it stands is it sure to be
         * stopped. */
        CONTEXT stopped;
        stopped.ContextFlags = CONTEXT_CONTROL;
        if (t != NULL && SuspendThread(t) != static_cast<DWORD>(-1))
            GetThreadContext(t, &stopped);
    }
    undo_now(rewriting, unmarked);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

/* Takes up the event that has come, with the lock held, on the writer's
 * thread or not: lets the lock go, then ends the process, or waits for the
 * thread that does. */
static void
take_event(int writer)
{
    HANDLE rewriting = undo.rewriting;
    const wchar_t *unmarked = undo.unmarked;
    const int first = InterlockedExchange(&undo.ending, 1) == 0;
    LeaveCriticalSection(&undo.lock);
    if (first)
        end_now(rewriting, unmarked, writer);
    for (;;)
        Sleep(INFINITE);
}

/* Has a console's control event undo what is under way and end the
 * process, once no step holds the lock. Runs on a thread of its own, which
 * the system starts for the event, and never returns. */
static BOOL WINAPI
on_console_event(DWORD)
{
    InterlockedExchange(&undo.event, 1);
    EnterCriticalSection(&undo.lock);
    take_event(0);
    return TRUE;
}

/* Makes undo's lock and has a console's control events end the process,
 * undoing what is under way, from now on. Returns 0, or -1 on failure. */
static int
start_undo(void)
{
    static int made;
    if (made)
        return 0;
    InitializeCriticalSection(&undo.lock);
    undo.writer = GetCurrentThreadId();
    made = 1;
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

/* Holds undo's lock, for a change of the record or a step that must not be
 * cut in two; ends the process first if a console's control event came. */
static void
lock_undo(void)
{
    start_undo();
    EnterCriticalSection(&undo.lock);
    if (undo.event)
        take_event(1);
}

/* Lets go of undo's lock; ends the process instead, once what is under way
 * is undone, if a console's control event came while it was held. */
static void
unlock_undo(void)
{
    if (undo.event)
        take_event(1);
    LeaveCriticalSection(&undo.lock);
}

/* Makes a console's control event empty the file open on rewriting and
 * remove the new file at unmarked; NULL for neither. */
static void
set_undo(HANDLE rewriting, const wchar_t *unmarked)
{
    lock_undo();
    undo.rewriting = rewriting;
    undo.unmarked = unmarked;
    unlock_undo();
}

/*
 * Replaces *argc and *argv with the command line as given, every argument
 * in UTF-8, for as long as the process lives, and has a console's control
 * event end the run from now on, undoing what is under way. Returns 0, or
 * -1 on failure.
 */
int
os_args(int *argc, char ***argv)
{
    if (start_undo() != 0)
        return -1;
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (w == NULL)
        return -1;
    char **v =
        static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof *v));
    int rc = v != NULL ? 0 : -1;
    for (int i = 0; rc == 0 && i < n; i++)
        if ((v[i] = to_utf8(w[i])) == NULL)
            rc = -1;
    LocalFree(w);
    if (rc != 0)
        return -1;
    *argc = n;
    *argv = v;
    return 0;
}

/*
 * Prints a message, formatted as by vfprintf, on standard error: as UTF-8
 * bytes into a file or pipe, as characters onto a console.
 */
void
os_report(const char *fmt, va_list ap)
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (h == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
        vfprintf(stderr, fmt, ap);
        return;
    }
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(NULL, 0, fmt, ap);
    char *s =
        n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : NULL;
    wchar_t *w = NULL;
    if (s != NULL &&
        vsnprintf(s, static_cast<size_t>(n) + 1, fmt, again) == n &&
        (w = to_utf16(s)) != NULL) {
        DWORD done;
        fflush(stderr);
        WriteConsoleW(h, w, static_cast<DWORD>(wcslen(w)), &done, NULL);
    }
    va_end(again);
    free(s);
    free(w);
}

/*
 * Returns a new copy of path as a full path that no length limit applies
 * to (\\?\C:\..., \\?\UNC\server\...), so that the name of the file made
 * beside it is never too long where its own is not; or NULL.
 */
static wchar_t *
full_path(const wchar_t *path)
{
    const DWORD n = GetFullPathNameW(path, 0, NULL, NULL);
    wchar_t *full =
        n > 0 ? static_cast<wchar_t *>(malloc((n + 8) * sizeof *full)) : NULL;
    if (full == NULL)
        return NULL;
    wchar_t *at = full + 4;
    if (GetFullPathNameW(path, n, at, NULL) + 1 != n) {
        free(full);
        return NULL;
    }
    if (at[0] == L'\\' && at[1] == L'\\') {
        if (at[2] == L'?' || at[2] == L'.')
            return static_cast<wchar_t *>(memmove(full, at, n * sizeof *full));
        wmemmove(full + 8, at + 2, n - 2); /* \\server\share */
        wmemcpy(full, L"\\\\?\\UNC\\", 8);
        return full;
    }
    wmemcpy(full, L"\\\\?\\", 4);
    return full;
}

/*
 * Returns a new UTF-16 copy of path, as a full path where it can be made
 * one, so that a path beyond MAX_PATH opens as well as a short one; or
 * NULL.
 */
static wchar_t *
wide_path(const char *path)
{
    wchar_t *w = to_utf16(path);
    wchar_t *full = w != NULL ? full_path(w) : NULL;
    if (full == NULL)
        return w;
    free(w);
    return full;
}

/* Returns 1 if the error e says a path names nothing at all. */
static int
nothing_there(DWORD e)
{
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
           e == ERROR_INVALID_NAME || e == ERROR_BAD_PATHNAME ||
           e == ERROR_INVALID_DRIVE || e == ERROR_BAD_NETPATH ||
           e == ERROR_BAD_NET_NAME || e == ERROR_FILENAME_EXCED_RANGE ||
           e == ERROR_DIRECTORY;
}

/* What tells one file from any other, even one made since in its place. */
struct identity {
    int wide;         /* told by 128 bits (Windows 8 on), or 64 */
    ULONGLONG volume; /* its serial number */
    FILE_ID_128 id;   /* the file's ID on it */
    FILETIME created, written;
    ULONGLONG size;
    DWORD attributes;
    DWORD links;
};

/*
 * Fills *id with the identity of the file open on h: its ID in 128 bits
 * where the system tells them, as ReFS needs, whose 64-bit index is not
 * unique; else, before Windows 8 or on a file system without them, the
 * 64-bit index. Returns 0, or -1 if it cannot be told.
 */
static int
identify(HANDLE h, struct identity *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_ID_INFO ext;
    if (!GetFileInformationByHandle(h, &info))
        return -1;
    memset(id, 0, sizeof *id);
    if (GetFileInformationByHandleEx(h, FileIdInfo, &ext, sizeof ext)) {
        id->wide = 1;
        id->volume = ext.VolumeSerialNumber;
        id->id = ext.FileId;
    } else {
        const DWORD e = GetLastError();
        if (e != ERROR_INVALID_PARAMETER && e != ERROR_INVALID_FUNCTION &&
            e != ERROR_NOT_SUPPORTED)
            return -1;
        const ULONGLONG index =
            (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id->volume = info.dwVolumeSerialNumber;
        memcpy(id->id.Identifier, &index, sizeof index);
    }
    id->created = info.ftCreationTime;
    id->written = info.ftLastWriteTime;
    id->size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->attributes = info.dwFileAttributes;
    id->links = info.nNumberOfLinks;
    return 0;
}

/* Returns 1 if a and b tell one file on one volume. */
static int
same_file(const struct identity *a, const struct identity *b)
{
    return a->wide == b->wide && a->volume == b->volume &&
           memcmp(&a->id, &b->id, sizeof a->id) == 0;
}

/*
 * Fills *id with the identity of the file at path, following links.
 * Returns 1, or 0 if path names no file on a disk, or -1 if it cannot be
 * told.
 */
static int
path_identity(const wchar_t *path, struct identity *id)
{
    HANDLE h = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return nothing_there(GetLastError()) ? 0 : -1;
    int rc = 0;
    if (GetFileType(h) == FILE_TYPE_DISK)
        rc = identify(h, id) == 0 ? 1 : -1;
    CloseHandle(h);
    return rc;
}

/* Returns the size of the file at path, or -1 if it is no file. */
long long
os_file_size(const char *path)
{
    wchar_t *w = wide_path(path);
    WIN32_FILE_ATTRIBUTE_DATA a;
    long long size = -1;
    if (w != NULL && GetFileAttributesExW(w, GetFileExInfoStandard, &a) &&
        !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        size = static_cast<long long>(
            (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) |
            a.nFileSizeLow);
    free(w);
    return size;
}

/* Opens path for reading bytes. Returns the stream, or NULL. */
FILE *
os_open_input(const char *path)
{
    wchar_t *w = wide_path(path);
    FILE *fp = w != NULL ? _wfopen(w, L"rb") : NULL;
    free(w);
    return fp;
}

/*
 * Positions fp at offset 0 from whence, in 64 bits: long has 32 here.
 * Returns 0, or nonzero on failure.
 */
int
os_seek(FILE *fp, int whence)
{
    return _fseeki64(fp, 0, whence);
}

/* Returns the position of fp, or -1 on failure. */
long long
os_tell(FILE *fp)
{
    return _ftelli64(fp);
}

/* ---- Finding what stands at the output path. ---- */

/* What the file being written is. */
enum written { NONE, NEW_FILE, OLD_FILE, STREAM };

/* How the output path leads to the file found there. */
enum link {
    ITSELF,   /* it is the file: no link */
    REPARSE,  /* a link the system reports, opened as itself */
    FOLLOWED, /* a link opened as what it leads to (wine's of the host's
                 files), or what cannot be told */
};

struct place {
    enum situation at;
    wchar_t *full;         /* the path, full, that no length limit holds */
    size_t base;           /* where its last component starts */
    char *name;            /* that component, in UTF-8 */
    struct identity found; /* the file found there, */
    int found_known;       /* if it could be told */
    enum link link;        /* and how the path leads to it */
    struct identity seen;  /* what the path leads to, */
    int seen_known;        /* which no input may be */
    enum written written;  /* the file being written, */
    HANDLE file;           /* held on this handle */
    wchar_t *temp;         /* the new file's full path */
    int marked;            /* the new file marked for deletion */
    int changed;           /* the old file changed by this run */
};

/* Opens the file or link at the output path itself, with the access asked.
 * Returns the handle, or INVALID_HANDLE_VALUE. */
static HANDLE
open_itself(const struct place *p, DWORD access)
{
    return CreateFileW(
        p->full, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        NULL, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

/* Returns 1 if the times a and b are one. */
static int
same_time(const FILETIME *a, const FILETIME *b)
{
    return a->dwLowDateTime == b->dwLowDateTime &&
           a->dwHighDateTime == b->dwHighDateTime;
}

/*
 * Returns 1 if id tells the very file found at the output path,
 * unchanged: one made since under its name has another creation time, and
 * one written since another last write time or size.
 */
static int
is_found(const struct place *p, const struct identity *id)
{
    return p->found_known && same_file(id, &p->found) &&
           same_time(&id->created, &p->found.created) &&
           same_time(&id->written, &p->found.written) &&
           id->size == p->found.size;
}

/* Returns 1 if the len characters at s are the text t, in any case. */
static int
is(const wchar_t *s, size_t len, const wchar_t *t)
{
    return wcslen(t) == len && _wcsnicmp(s, t, len) == 0;
}

/*
 * Returns 1 if full, a full path, names a device or pipe by its namespace:
 * \\.\NAME, \\.\pipe\NAME or \\.\mailslot\NAME, or the same after \\?\,
 * which only skips the path's normalising. A path on a disk through either
 * (\\.\C:\..., \\?\UNC\..., \\.\Volume{...}\...) is none.
 */
static int
device_path(const wchar_t *full)
{
    if (wcsncmp(full, L"\\\\.\\", 4) != 0 && wcsncmp(full, L"\\\\?\\", 4) != 0)
        return 0;
    const wchar_t *name = full + 4, *slash = wcschr(name, L'\\');
    if (slash == NULL)
        return name[0] != 0 && !(name[1] == L':' && name[2] == 0);
    const size_t len = static_cast<size_t>(slash - name);
    return is(name, len, L"pipe") || is(name, len, L"mailslot");
}

/* Returns 1 if the last component of path is name, in any case, as the
 * system compares names. */
static int
last_is(const wchar_t *path, const wchar_t *name)
{
    const wchar_t *last = path;
    for (const wchar_t *c = path; *c != 0; c++)
        if (*c == L'\\' || *c == L'/')
            last = c + 1;
    return CompareStringOrdinal(last, -1, name, -1, TRUE) == CSTR_EQUAL;
}

/*
 * Tells how the output path leads to the file open on h, which the path
 * opened itself, and whose own entry, or the handle, has attributes. The
 * final name of a file opened through a link that the system follows
 * whatever it is asked (wine's) is the name of what it leads to; where
 * that name cannot be told, neither can the link.
 */
static enum link
link_of(const struct place *p, HANDLE h, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return REPARSE;
    const DWORD how = FILE_NAME_NORMALIZED | VOLUME_NAME_NT;
    const DWORD n = GetFinalPathNameByHandleW(h, NULL, 0, how);
    wchar_t *final =
        n > 0 ? static_cast<wchar_t *>(malloc((n + 1) * sizeof *final)) : NULL;
    const DWORD got =
        final != NULL ? GetFinalPathNameByHandleW(h, final, n + 1, how) : 0;
    const int itself = got > 0 && got <= n && last_is(final, p->full + p->base);
    free(final);
    return itself ? ITSELF : FOLLOWED;
}

/*
 * Takes the name that the folder lists the file found under, where the path
 * spells it otherwise (in another case, or by its 8.3 name), if it names the
 * very file found: a move gives the file the name it is moved to, which
 * would put the spelling given in place of the file's own.
 */
static void
take_listed_name(struct place *p)
{
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(p->full, &d);
    if (f == INVALID_HANDLE_VALUE)
        return;
    FindClose(f);
    const wchar_t *given = p->full + p->base;
    const size_t len = wcslen(d.cFileName);
    if (wcscmp(given, d.cFileName) == 0 || wcschr(d.cFileName, L':') != NULL)
        return;
    wchar_t *listed =
        static_cast<wchar_t *>(malloc((p->base + len + 1) * sizeof *listed));
    char *name = to_utf8(d.cFileName);
    if (listed == NULL || name == NULL) {
        free(listed);
        free(name);
        return;
    }
    wmemcpy(listed, p->full, p->base);
    wmemcpy(listed + p->base, d.cFileName, len + 1);
    wchar_t *given_full = p->full;
    p->full = listed;
    struct identity id;
    HANDLE h = open_itself(p, FILE_READ_ATTRIBUTES);
    const int same =
        h != INVALID_HANDLE_VALUE && identify(h, &id) == 0 && is_found(p, &id);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (same) {
        free(given_full);
        free(p->name);
        p->name = name;
    } else {
        p->full = given_full;
        free(listed);
        free(name);
    }
}

/*
 * Finds what stands at path, without changing it or opening a pipe there
 * (a pipe's every open takes one of its instances), and fills p to write
 * there. Returns the situation.
 */
static enum situation
find(struct place *p, const char *path)
{
    wchar_t *w = to_utf16(path);
    p->full = w != NULL ? full_path(w) : NULL;
    free(w);
    if (p->full == NULL)
        return AT_REFUSED;
    if (device_path(p->full))
        return AT_STREAM;
    for (size_t i = 0; p->full[i] != 0; i++)
        if (p->full[i] == L'\\' || p->full[i] == L'/')
            p->base = i + 1;
    /* NAME:STREAM is a stream of the file NAME, which no file beside it
     * can replace. */
    if (p->full[p->base] == 0 || wcschr(p->full + p->base, L':') != NULL ||
        (p->name = to_utf8(p->full + p->base)) == NULL)
        return AT_REFUSED;
    const DWORD attr = GetFileAttributesW(p->full);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return nothing_there(GetLastError()) ? AT_NOTHING : AT_REFUSED;
    if (attr & FILE_ATTRIBUTE_DIRECTORY)
        return AT_REFUSED;
    HANDLE h = open_itself(p, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return AT_REFUSED;
    const DWORD type = GetFileType(h);
    p->found_known = type == FILE_TYPE_DISK && identify(h, &p->found) == 0;
    CloseHandle(h);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE)
        return AT_STREAM;
    if (!p->found_known)
        return AT_REFUSED;
    take_listed_name(p);
    if ((h = open_itself(p, FILE_READ_ATTRIBUTES)) == INVALID_HANDLE_VALUE)
        return AT_REFUSED;
    p->link = link_of(p, h, attr | p->found.attributes);
    CloseHandle(h);
    p->seen_known = path_identity(p->full, &p->seen) == 1;
    return AT_FILE;
}

/*
 * Finds what stands at path, to be replaced or written once the inputs are
 * loaded, and fills *f. Returns the place, or NULL if there is no memory.
 */
struct place *
sys_find(const char *path, struct found *f)
{
    struct place *p =
        static_cast<struct place *>(calloc(1, sizeof(struct place)));
    if (p == NULL)
        return NULL;
    p->file = INVALID_HANDLE_VALUE;
    p->at = find(p, path);
    f->at = p->at;
    f->name = p->name != NULL ? p->name : "";
    f->one_name = p->found_known && p->found.links == 1;
    return p;
}

/*
 * Returns 1 if path names what the output path leads to, 0 if it does not
 * or either cannot be examined: an input that cannot is left for the loader
 * to report, and an output that cannot is none the command can write.
 */
int
sys_names(const struct place *p, const char *path)
{
    struct identity id;
    wchar_t *w = p->seen_known ? wide_path(path) : NULL;
    const int same =
        w != NULL && path_identity(w, &id) == 1 && same_file(&id, &p->seen);
    free(w);
    return same;
}

/* ---- The file written. ---- */

/*
 * Makes a stream that writes into the file open on h, through a handle of
 * its own; unbuffered if asked, so that a failure can empty the file with
 * nothing left to flush. Returns it, or NULL.
 */
static FILE *
stream_of(HANDLE h, int unbuffered)
{
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return NULL;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy),
                                   _O_WRONLY | _O_BINARY);
    FILE *fp = fd >= 0 ? _fdopen(fd, "wb") : NULL;
    if (fp == NULL) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(copy);
    }
    if (fp != NULL && unbuffered)
        setvbuf(fp, NULL, _IONBF, 0);
    return fp;
}

/* Marks the file open on h for deletion at its last close, or unmarks it.
 * Returns 0, or -1 on failure. */
static int
mark_for_deletion(HANDLE h, BOOLEAN on)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = on;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info,
                                      sizeof info)
               ? 0
               : -1;
}

/* Gives the file open on h the attributes given, those a file's own may
 * be. Returns 0, or -1 on failure. */
static int
set_attributes(HANDLE h, DWORD attributes)
{
    /* Times of 0 are left as they are, and attributes of 0 too. */
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes =
        attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)
               ? 0
               : -1;
}

/* Returns what no room, or else any failure, makes of the last error. */
static enum outcome
failure(void)
{
    const DWORD e = GetLastError();
    return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? NO_ROOM
                                                               : FAILED;
}

/* Notes that the old file open on h was changed by this run, so that it is
 * still known as the one found, whatever times the file system keeps:
 * wine's creation time is one that a write changes. */
static void
note_changed(struct place *p, HANDLE h)
{
    struct identity now;
    if (identify(h, &now) == 0 && same_file(&now, &p->found))
        p->found = now;
}

/*
 * Notes the old file as it stands once this run has let go of it, if it is
 * the one this run changed, by all but the last write time: a file system
 * may stamp that only as the file is closed, as FAT does.
 */
static void
note_closed(struct place *p)
{
    struct identity now;
    HANDLE h = open_itself(p, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return;
    if (identify(h, &now) == 0 && same_file(&now, &p->found) &&
        same_time(&now.created, &p->found.created) && now.size == p->found.size)
        p->found = now;
    CloseHandle(h);
}

/*
 * Sets or clears the read-only attribute of the old file found, through a
 * handle of its own, as long as it is that very file; notes the change.
 * Returns 0, or -1 if it was not made.
 */
static int
make_read_only(struct place *p, int on)
{
    HANDLE h = open_itself(p, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    struct identity now;
    int rc = -1;
    if (identify(h, &now) == 0 && is_found(p, &now)) {
        rc = set_attributes(h, on ? now.attributes | FILE_ATTRIBUTE_READONLY
                                  : now.attributes &
                                        ~DWORD(FILE_ATTRIBUTE_READONLY));
        note_changed(p, h);
    }
    CloseHandle(h);
    return rc;
}

enum outcome
sys_make_unnamed(struct place *, FILE **)
{
    return CANNOT_MAKE;
}

/*
 * Returns what the failure e to make the new file met: the name taken; no
 * room; what keeps the file from being made here at all (a folder that may
 * not be written or is gone, a medium that may not be written, a name too
 * long or not allowed there); anything else, an I/O error among them,
 * FAILED, which ends the run.
 */
static enum outcome
cannot_make(DWORD e)
{
    switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return NAME_TAKEN;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return NO_ROOM;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_SUPPORTED:
        return CANNOT_MAKE;
    default:
        return nothing_there(e) ? CANNOT_MAKE : FAILED;
    }
}

enum outcome
sys_make_named(struct place *p, const char *name, FILE **fp)
{
    wchar_t *w = to_utf16(name);
    const size_t len = w != NULL ? wcslen(w) : 0;
    p->temp = w != NULL ? static_cast<wchar_t *>(
                              malloc((p->base + len + 1) * sizeof *p->temp))
                        : NULL;
    if (p->temp == NULL) {
        free(w);
        return FAILED;
    }
    wmemcpy(p->temp, p->full, p->base);
    wmemcpy(p->temp + p->base, w, len + 1);
    free(w);
    /* A console's control event waits until the file is marked, or
     * noted for removal. */
    lock_undo();
    HANDLE h = CreateFileW(p->temp, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                           NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    const DWORD e = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        p->marked = mark_for_deletion(h, TRUE) == 0;
        undo.rewriting = NULL;
        undo.unmarked = p->marked ? NULL : p->temp;
    }
    unlock_undo();
    if (h == INVALID_HANDLE_VALUE) {
        free(p->temp);
        p->temp = NULL;
        return cannot_make(e);
    }
    p->written = NEW_FILE;
    p->file = h;
    if ((*fp = stream_of(h, 0)) == NULL) {
        sys_abandon(p);
        sys_close(p);
        return CANNOT_MAKE;
    }
    return DONE;
}

/*
 * Opens the old file at the output path for rewriting in place, without
 * following a link, as long as it is the very one found; then empties it.
 * HELD where another process holds it without sharing its writing. A
 * console's control event empties it from then on.
 */
enum outcome
sys_open_old(struct place *p, FILE **fp)
{
    if (p->link != ITSELF)
        return CANNOT_MAKE;
    struct identity now;
    HANDLE h = open_itself(p, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? HELD
               : e == ERROR_ACCESS_DENIED || nothing_there(e) ? CANNOT_MAKE
                                                              : FAILED;
    }
    p->written = OLD_FILE;
    p->file = h;
    if (identify(h, &now) != 0 || !is_found(p, &now) ||
        (now.attributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        link_of(p, h, now.attributes) != ITSELF ||
        (*fp = stream_of(h, 1)) == NULL) {
        sys_close(p);
        return CANNOT_MAKE;
    }
    set_undo(h, NULL);
    p->changed = 1;
    const int emptied = empty(h);
    note_changed(p, h);
    if (emptied != 0) {
        fclose(*fp);
        sys_close(p);
        return CANNOT_MAKE;
    }
    return DONE;
}

/*
 * Opens the device or pipe at the output path, now, waiting for a pipe
 * instance to be free, and only if it is one.
 */
enum outcome
sys_open_stream(struct place *p, FILE **fp, int *file)
{
    HANDLE h;
    *file = 0;
    while ((h = CreateFileW(p->full, GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL)) == INVALID_HANDLE_VALUE &&
           GetLastError() == ERROR_PIPE_BUSY &&
           WaitNamedPipeW(p->full, NMPWAIT_WAIT_FOREVER))
        ;
    if (h == INVALID_HANDLE_VALUE)
        return CANNOT_MAKE;
    p->written = STREAM;
    p->file = h;
    const DWORD type = GetFileType(h);
    if ((type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) ||
        (*fp = stream_of(h, 0)) == NULL) {
        sys_close(p);
        return CANNOT_MAKE;
    }
    return DONE;
}

/* Tells what the stream call that has just failed met. */
enum outcome
sys_stream_failure(void)
{
    return errno == ENOSPC ? NO_ROOM : FAILED;
}

enum outcome
sys_flush(struct place *p)
{
    return FlushFileBuffers(p->file) || GetLastError() == ERROR_INVALID_FUNCTION
               ? DONE
               : failure();
}

enum outcome
sys_link(struct place *, const char *)
{
    return CANNOT_MAKE;
}

/* Returns 1 if err may be another process holding a file for a moment, as
 * virus scanners and indexers do. */
static int
held_by_another(DWORD err)
{
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
           err == ERROR_LOCK_VIOLATION;
}

/*
 * Moves the new file over the output, its mark lifted for each try and put
 * back after, and tries again for about a second while another process
 * holds either file. A read-only old file, which a move may not replace
 * where Unix's rename may, loses its attribute for each try, and has it
 * back if the try fails.
 */
enum outcome
sys_replace(struct place *p, const char *)
{
    const ULONGLONG start = GetTickCount64();
    const int read_only =
        p->found_known && (p->found.attributes & FILE_ATTRIBUTE_READONLY);
    for (;;) {
        /* A console's control event waits for the try to be done. */
        lock_undo();
        if (p->marked && mark_for_deletion(p->file, FALSE) != 0) {
            unlock_undo();
            return FAILED;
        }
        p->marked = 0;
        const int cleared = read_only && make_read_only(p, 0) == 0;
        const BOOL moved =
            MoveFileExW(p->temp, p->full,
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        const DWORD e = GetLastError();
        if (!moved) {
            if (cleared)
                make_read_only(p, 1);
            p->marked = mark_for_deletion(p->file, TRUE) == 0;
        }
        undo.unmarked = moved || p->marked ? NULL : p->temp;
        unlock_undo();
        if (moved)
            return DONE;
        if (!held_by_another(e) || GetTickCount64() - start >= 1000)
            return held_by_another(e) || e == ERROR_NOT_SAME_DEVICE ? REFUSED
                   : e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL
                       ? NO_ROOM
                       : FAILED;
        Sleep(10);
    }
}

/* The file is made, moved and rewritten by the output's full path: it
 * stands where that path leads. */
enum outcome
sys_at_path(struct place *)
{
    return DONE;
}

/* Undoes what the file being written has done, as a console's control
 * event would. */
void
sys_abandon(struct place *p)
{
    undo_now(undo.rewriting, undo.unmarked);
    if (p->written == OLD_FILE && p->changed)
        note_changed(p, p->file);
}

/* Lets go of the file written: a new one still marked goes with it. */
void
sys_close(struct place *p)
{
    const enum written written = p->written;
    if (p->file != INVALID_HANDLE_VALUE) {
        if (written == OLD_FILE && p->changed)
            note_changed(p, p->file);
        if (written != NONE)
            set_undo(NULL, NULL);
        CloseHandle(p->file);
        if (written == OLD_FILE && p->changed)
            note_closed(p);
    }
    free(p->temp);
    p->temp = NULL;
    p->file = INVALID_HANDLE_VALUE;
    p->written = NONE;
}

/* Ends the place's life, leaving the path as it stands; a console's
 * control event that has come ends the run first. */
void
sys_release(struct place *p)
{
    lock_undo();
    unlock_undo();
    free(p->full);
    free(p->name);
    free(p);
}

/*
 * Removes the file found at the output path, if it is still the very one
 * found, through the handle that checked it: never another run's newer
 * file, nor one another writer wrote into. A read-only one loses its
 * attribute first, which would refuse the removal. A link that opens as
 * what it leads to is kept: removed through any handle, that would go.
 */
void
sys_remove_found(struct place *p)
{
    if (p->link == FOLLOWED)
        return;
    struct identity now;
    HANDLE h =
        open_itself(p, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        h = open_itself(p, DELETE | FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return;
    if (identify(h, &now) == 0 && is_found(p, &now) &&
        link_of(p, h, now.attributes) == p->link) {
        if (now.attributes & FILE_ATTRIBUTE_READONLY)
            set_attributes(h, now.attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        mark_for_deletion(h, TRUE);
    }
    CloseHandle(h);
}

/* Returns bits that are hard to foresee: the system's own random ones. */
uint64_t
sys_entropy(void)
{
    unsigned int hi, lo;
    if (rand_s(&hi) != 0 || rand_s(&lo) != 0)
        return GetTickCount64() ^ (uint64_t(GetCurrentProcessId()) << 32);
    return (uint64_t(hi) << 32) | lo;
}

const int sys_rewrites_for_room = 0;
