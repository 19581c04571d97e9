/*
 * The platform layer on Windows. Paths travel through the logic as UTF-8
 * made from the wide command line, lone surrogates kept as they are, and go
 * to every call that takes a path as the UTF-16 they came from: no name is
 * changed or best-fitted on the way.
 *
 * What may stand at the output path, and what is done there (find):
 *
 *   At the path                          Done
 *   nothing                              a new file moved there once whole
 *   a file, or a link                    a new file moved over it
 *   a device or pipe: a path in the      written where it stands, opened
 *     device namespace, \\.\NAME, as     once the inputs are loaded and
 *     \\.\pipe\NAME, and NUL and CON     only if it is a device or pipe; a
 *     come to be                         pipe whose every instance is busy
 *                                        is waited for
 *   a folder                             refused
 *
 * The new file, .NAME.XXXXXX beside the output, is marked for deletion
 * from its making, so that however the process ends it goes with it. The
 * mark is lifted only for each try to move it over the output (MoveFileEx,
 * write-through), which another process holding either file (a virus
 * scanner, an indexer, another run) may refuse: tried again for about a
 * second.
 *
 *   When                                          Next
 *   the new file cannot be made (a folder this    IN_PLACE
 *     user may not write, no name free in 100)
 *   the move is refused past its tries (access    IN_PLACE
 *     denied, a sharing or lock violation), or
 *     across volumes (a folder mounted there)
 *   anything else: a write, the flush, no room,   none
 *     the mark that cannot be lifted
 *
 * IN_PLACE writes into the old file itself, opened without following a
 * link and only if it is the very one found, emptied first, and emptied
 * again if a write fails. A failure leaves no new file; it is "Failed to
 * write" once a way got past making its file, silence where none did.
 * After any failure os_output_rollback removes the file found at the path,
 * if it is still that very one, through the handle that checked it.
 */

#define _CRT_RAND_S
#include "os.h"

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

/*
 * Replaces *argc and *argv with the command line as given, every argument
 * in UTF-8, for as long as the process lives. Returns 0, or -1 on failure.
 */
int
os_args(int *argc, char ***argv)
{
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

/* Returns 1 if the last error says a path names nothing at all. */
static int
nothing_there(void)
{
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
           e == ERROR_INVALID_NAME || e == ERROR_BAD_PATHNAME ||
           e == ERROR_INVALID_DRIVE || e == ERROR_BAD_NETPATH ||
           e == ERROR_BAD_NET_NAME || e == ERROR_FILENAME_EXCED_RANGE ||
           e == ERROR_DIRECTORY;
}

/*
 * Fills *info with the identity of the file at path, following links.
 * Returns 1, or 0 if path names no file on a disk, or -1 if it cannot be
 * told.
 */
static int
identity(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info)
{
    HANDLE h = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return nothing_there() ? 0 : -1;
    int rc = 0;
    if (GetFileType(h) == FILE_TYPE_DISK)
        rc = GetFileInformationByHandle(h, info) ? 1 : -1;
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

/* What stands at the output path, as find tells it. */
enum situation {
    AT_NOTHING, /* nothing: a new file goes there */
    AT_FILE,    /* a file or link, to be replaced */
    AT_STREAM,  /* a device or pipe, written where it stands */
    AT_REFUSED, /* what no output may go to */
};

/* The ways of writing a new file, in the order they are tried. */
enum way { NAMED, IN_PLACE, NO_WAY };

/* The step of a way that failed. */
enum step { MAKING, WRITING, MOVING };

struct output {
    enum situation at;
    wchar_t *full; /* the path, full, that no length limit holds */
    BY_HANDLE_FILE_INFORMATION found; /* the file found there, */
    int found_known;                  /* if it could be told */
    BY_HANDLE_FILE_INFORMATION seen;  /* what the path leads to, */
    int seen_known;                   /* which no input may be */
    wchar_t *temp;                    /* the new file's full path */
};

/* Opens the file or link at the output path itself, with the access asked.
 * Returns the handle, or INVALID_HANDLE_VALUE. */
static HANDLE
open_itself(const struct output *o, DWORD access)
{
    return CreateFileW(
        o->full, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        NULL, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

/* Returns 1 if a and b tell one file on one volume. */
static int
same_file(const BY_HANDLE_FILE_INFORMATION *a,
          const BY_HANDLE_FILE_INFORMATION *b)
{
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
           a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

/* Returns 1 if info tells the very file found at the output path: one made
 * since under its name has another creation time. */
static int
is_found(const struct output *o, const BY_HANDLE_FILE_INFORMATION *info)
{
    return o->found_known && same_file(info, &o->found) &&
           info->ftCreationTime.dwLowDateTime ==
               o->found.ftCreationTime.dwLowDateTime &&
           info->ftCreationTime.dwHighDateTime ==
               o->found.ftCreationTime.dwHighDateTime;
}

/*
 * Returns 1 if full, a full path, is in the device namespace, \\.\NAME,
 * where devices and pipes are, but for a drive's path (\\.\C:\...).
 */
static int
device_path(const wchar_t *full)
{
    return wcsncmp(full, L"\\\\.\\", 4) == 0 &&
           !(full[4] != 0 && full[5] == L':');
}

/*
 * Finds what stands at path, without changing it or opening a device or
 * pipe there (a pipe's every open takes one of its instances), and fills
 * o to write there. Returns the situation.
 */
static enum situation
find(struct output *o, const char *path)
{
    wchar_t *w = to_utf16(path);
    o->full = w != NULL ? full_path(w) : NULL;
    free(w);
    if (o->full == NULL)
        return AT_REFUSED;
    if (device_path(o->full))
        return AT_STREAM;
    const DWORD attr = GetFileAttributesW(o->full);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return nothing_there() ? AT_NOTHING : AT_REFUSED;
    if (attr & FILE_ATTRIBUTE_DIRECTORY)
        return AT_REFUSED;
    HANDLE h = open_itself(o, FILE_READ_ATTRIBUTES);
    o->found_known =
        h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &o->found);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    o->seen_known = identity(o->full, &o->seen) == 1;
    return AT_FILE;
}

/*
 * Finds what stands at path, to be replaced or written once the inputs are
 * loaded. Returns the output, or NULL if there is no memory for it, which
 * then no output can be created for.
 */
struct output *
os_output_hold(const char *path)
{
    struct output *o =
        static_cast<struct output *>(calloc(1, sizeof(struct output)));
    if (o != NULL)
        o->at = find(o, path);
    return o;
}

/*
 * Returns 1 if path names what the output path leads to, 0 if it does not
 * or either cannot be examined: an input that cannot is left for the loader
 * to report, and an output that cannot is none the command can write.
 */
int
os_output_names(const struct output *o, const char *path)
{
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t *w = o != NULL && o->seen_known ? wide_path(path) : NULL;
    const int same =
        w != NULL && identity(w, &info) == 1 && same_file(&info, &o->seen);
    free(w);
    return same;
}

/* ---- Writing. ---- */

/*
 * Makes a stream of h, open for writing, which the stream then owns.
 * Returns it, or NULL with h closed.
 */
static FILE *
stream_of(HANDLE h)
{
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    FILE *fp = fd >= 0 ? _fdopen(fd, "wb") : NULL;
    if (fp == NULL) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
    }
    return fp;
}

/*
 * Writes the container into the device or pipe at the output path, opened
 * now, waiting for a pipe instance to be free. Returns the result.
 */
static enum output_result
write_stream(const struct output *o, output_writer writer, const void *arg)
{
    HANDLE h;
    while ((h = CreateFileW(o->full, GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL)) == INVALID_HANDLE_VALUE &&
           GetLastError() == ERROR_PIPE_BUSY &&
           WaitNamedPipeW(o->full, NMPWAIT_WAIT_FOREVER))
        ;
    if (h == INVALID_HANDLE_VALUE)
        return OUTPUT_NOT_CREATED;
    const DWORD type = GetFileType(h);
    FILE *fp = NULL;
    if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE)
        CloseHandle(h);
    else
        fp = stream_of(h);
    if (fp == NULL)
        return OUTPUT_NOT_CREATED;
    int rc = writer(fp, arg) != 0 || fflush(fp) != 0 ? -1 : 0;
    if (fclose(fp) != 0)
        rc = -1;
    return rc == 0 ? OUTPUT_WRITTEN : OUTPUT_FAILED;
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

/* Fills six characters of s with letters and digits, hard to foresee. */
static void
random_suffix(wchar_t *s)
{
    static const char set[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned int r;
    if (rand_s(&r) != 0)
        r = GetTickCount() ^ (GetCurrentProcessId() << 16) ^
            static_cast<unsigned int>(reinterpret_cast<uintptr_t>(s));
    for (int i = 0; i < 6; i++, r /= 62)
        s[i] = static_cast<wchar_t>(set[r % 62]);
}

/*
 * Creates the new file beside the output, o->temp, named .NAME.XXXXXX (NAME
 * cut short at a character's start where it is long), exclusively, marked
 * for deletion; that others may move it, so that it can be moved while
 * held. Returns its handle, or INVALID_HANDLE_VALUE with the last error
 * set.
 */
static HANDLE
create_beside(struct output *o)
{
    const wchar_t *path = o->full;
    size_t dir = 0;
    for (size_t i = 0; path[i] != 0; i++)
        if (path[i] == L'\\' || path[i] == L'/')
            dir = i + 1;
    size_t len = wcslen(path + dir);
    if (len > 200) /* leave room for the suffix within a name's limit */
        len = pair_at(path + dir, 199) ? 199 : 200;
    wchar_t *tmp =
        static_cast<wchar_t *>(malloc((dir + len + 9) * sizeof *tmp));
    if (len == 0 || tmp == NULL) {
        free(tmp);
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    wmemcpy(tmp, path, dir);
    tmp[dir] = L'.';
    wmemcpy(tmp + dir + 1, path + dir, len);
    tmp[dir + 1 + len] = L'.';
    tmp[dir + len + 8] = 0;
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(tmp + dir + len + 2);
        HANDLE h = CreateFileW(tmp, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                               NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            /* Where it cannot be marked, a kill leaves it. */
            mark_for_deletion(h, TRUE);
            o->temp = tmp;
            return h;
        }
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            break;
    }
    const DWORD e = GetLastError();
    free(tmp);
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
}

/*
 * Returns 0 once what was written to h, a file, is on stable storage, or
 * -1. A file system that cannot flush is taken at its word.
 */
static int
flush_to_disk(HANDLE h)
{
    return FlushFileBuffers(h) || GetLastError() == ERROR_INVALID_FUNCTION ? 0
                                                                           : -1;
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
 * Moves the new file, marked for deletion and held on h, over the output,
 * unmarked only for each try, and tries again for about a second while
 * another process holds either file. Returns 0, or -1 with the last error
 * set, the new file still marked, and *step MOVING if the move itself was
 * refused.
 */
static int
move_over(const struct output *o, HANDLE h, enum step *step)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (mark_for_deletion(h, FALSE) != 0)
            return -1;
        *step = MOVING;
        if (MoveFileExW(o->temp, o->full,
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD e = GetLastError();
        mark_for_deletion(h, TRUE);
        SetLastError(e);
        if (!held_by_another(e) || GetTickCount64() - start >= 1000)
            return -1;
        Sleep(10);
    }
}

/*
 * Writes the container into a new file beside the output and moves it
 * over the output. Returns 0, or -1 with the step that failed in *step
 * and the last error set: the new file is then gone.
 */
static int
write_named(struct output *o, output_writer writer, const void *arg,
            enum step *step)
{
    HANDLE held = INVALID_HANDLE_VALUE, h = create_beside(o);
    FILE *fp = NULL;
    *step = MAKING;
    /* A handle of its own holds the file, marked, once the stream closes. */
    if (h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &held, 0,
                        FALSE, DUPLICATE_SAME_ACCESS))
        fp = stream_of(h);
    else if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    int rc = -1;
    if (fp != NULL) {
        *step = WRITING;
        rc = writer(fp, arg) != 0 || fflush(fp) != 0 || flush_to_disk(held) != 0
                 ? -1
                 : 0;
        if (fclose(fp) != 0)
            rc = -1;
    }
    if (rc == 0)
        rc = move_over(o, held, step);
    const DWORD e = GetLastError();
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held); /* removes the file, unless it was moved */
    free(o->temp);
    o->temp = NULL;
    SetLastError(e);
    return rc;
}

/*
 * Opens the old file at the output path for rewriting in place, without
 * following a link, as long as it is the very one found, and empties it.
 * Returns its handle, or INVALID_HANDLE_VALUE.
 */
static HANDLE
open_old(const struct output *o)
{
    BY_HANDLE_FILE_INFORMATION now;
    HANDLE h = open_itself(o, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    if (!GetFileInformationByHandle(h, &now) || !is_found(o, &now) ||
        (now.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        !SetEndOfFile(h)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

/*
 * Writes the container into the old file itself, unbuffered so that a
 * failure can empty it with nothing left to flush. Returns 0, or -1 with
 * the step that failed in *step: the old file is then emptied.
 */
static int
write_in_place(struct output *o, output_writer writer, const void *arg,
               enum step *step)
{
    BY_HANDLE_FILE_INFORMATION now;
    HANDLE h = o->at == AT_FILE ? open_old(o) : INVALID_HANDLE_VALUE;
    FILE *fp = h != INVALID_HANDLE_VALUE ? stream_of(h) : NULL;
    *step = MAKING;
    if (fp == NULL)
        return -1;
    *step = WRITING;
    setvbuf(fp, NULL, _IONBF, 0);
    int rc = writer(fp, arg) != 0 || fflush(fp) != 0 || flush_to_disk(h) != 0
                 ? -1
                 : 0;
    if (rc != 0)
        _chsize_s(_fileno(fp), 0);
    /* Still the one found, should the close yet fail, whatever times the
     * file system keeps: wine's creation time is one that a write changes. */
    if (GetFileInformationByHandle(h, &now) && same_file(&now, &o->found))
        o->found = now;
    if (fclose(fp) != 0)
        rc = -1;
    return rc;
}

/*
 * Returns the way to try once way failed at step with the last error err,
 * as the table at the top of this file gives it, or NO_WAY.
 */
static enum way
next_way(const struct output *o, enum way way, enum step step, DWORD err)
{
    if (o->at != AT_FILE || way != NAMED)
        return NO_WAY;
    if (step == MAKING || (step == MOVING && (held_by_another(err) ||
                                              err == ERROR_NOT_SAME_DEVICE)))
        return IN_PLACE;
    return NO_WAY;
}

/*
 * Writes the container into a new file that takes the output's place, the
 * first way that works. Returns the result.
 */
static enum output_result
write_file(struct output *o, output_writer writer, const void *arg)
{
    enum output_result failed = OUTPUT_NOT_CREATED;
    enum way way = NAMED;
    while (way != NO_WAY) {
        enum step step = MAKING;
        const int rc = way == NAMED ? write_named(o, writer, arg, &step)
                                    : write_in_place(o, writer, arg, &step);
        const DWORD err = GetLastError();
        if (rc == 0)
            return OUTPUT_WRITTEN;
        /* Once a way got that far, the output could be created. */
        if (step != MAKING)
            failed = OUTPUT_FAILED;
        way = next_way(o, way, step, err);
    }
    return failed;
}

/* ---- The output's life. ---- */

/*
 * Puts the container that writer writes into fp at the output path: into a
 * new file, or the device or pipe found there. Returns the result.
 */
enum output_result
os_output_write(struct output *o, output_writer writer, const void *arg)
{
    if (o == NULL)
        return OUTPUT_NOT_CREATED;
    switch (o->at) {
    case AT_NOTHING:
    case AT_FILE:
        return write_file(o, writer, arg);
    case AT_STREAM:
        return write_stream(o, writer, arg);
    case AT_REFUSED:
        break;
    }
    return OUTPUT_NOT_CREATED;
}

/* Ends the output's life, leaving the path as it stands. */
void
os_output_release(struct output *o)
{
    if (o == NULL)
        return;
    free(o->full);
    free(o);
}

/*
 * Ends the output's life after a failure: removes the file found at the
 * output path, so that no old icon is mistaken for a new one, if it is
 * still the very one found, through the handle that checked it: never
 * another run's newer file. Devices and pipes are left alone.
 */
void
os_output_rollback(struct output *o)
{
    BY_HANDLE_FILE_INFORMATION now;
    HANDLE h = o != NULL && o->at == AT_FILE
                   ? open_itself(o, DELETE | FILE_READ_ATTRIBUTES)
                   : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) {
        if (GetFileInformationByHandle(h, &now) && is_found(o, &now))
            mark_for_deletion(h, TRUE);
        CloseHandle(h);
    }
    os_output_release(o);
}
