/*
 * The platform layer on Windows. Paths travel through the logic as UTF-8
 * made from the wide command line, lone surrogates kept as they are, and go
 * to every call that takes a path as the UTF-16 they came from: no name is
 * changed or best-fitted on the way. The output is written into a new file
 * beside it, marked for deletion until it is moved over the output, so that
 * however the process ends no partial container is left.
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

/* The file made beside the output, and whether it is marked for deletion. */
static wchar_t *temp_path;
static int temp_marked;

/* Whether the output is an old file rewritten in place. */
static int in_place;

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

/*
 * Returns 1 if out and in name one file, 0 if they do not or either cannot
 * be examined: an input that cannot is left for the loader to report, and
 * an output that cannot is none the command can write or remove.
 */
int
os_same_file(const char *out, const char *in)
{
    wchar_t *wo = wide_path(out), *wi = wide_path(in);
    BY_HANDLE_FILE_INFORMATION io, ii;
    const int rc = wo != NULL && wi != NULL && identity(wo, &io) == 1 &&
                   identity(wi, &ii) == 1 &&
                   io.dwVolumeSerialNumber == ii.dwVolumeSerialNumber &&
                   io.nFileIndexHigh == ii.nFileIndexHigh &&
                   io.nFileIndexLow == ii.nFileIndexLow;
    free(wo);
    free(wi);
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

/* Opens path, by its wide name, in mode. Returns the stream, or NULL. */
static FILE *
open_wide(const char *path, const wchar_t *mode)
{
    wchar_t *w = to_utf16(path);
    FILE *fp = w != NULL ? _wfopen(w, mode) : NULL;
    free(w);
    return fp;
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

/* Returns 1 if path names a device or pipe (NUL, CON, a named pipe). */
static int
is_stream(const wchar_t *path)
{
    HANDLE h = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

/* What stands at the output path, as os_output_prepare found it. */
enum kind { NOTHING, OLD, STREAM, BLOCKED };
static int kind = BLOCKED;

/* The output path as given, and as a full path with no length limit. */
static const char *out_path;
static wchar_t *out_full;

/* What tells the old file found at the output path from one that took its
 * place since, and whether it is known. */
static BY_HANDLE_FILE_INFORMATION old;
static int old_known;

/* Opens the file or link at the output path itself, with the access asked.
 * Returns the handle, or INVALID_HANDLE_VALUE. */
static HANDLE
open_itself(DWORD access)
{
    return CreateFileW(
        out_full, access,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

/* Returns 1 if info tells the old file found at the output path. */
static int
is_old(const BY_HANDLE_FILE_INFORMATION *info)
{
    return old_known &&
           info->dwVolumeSerialNumber == old.dwVolumeSerialNumber &&
           info->nFileIndexHigh == old.nFileIndexHigh &&
           info->nFileIndexLow == old.nFileIndexLow &&
           info->ftCreationTime.dwLowDateTime ==
               old.ftCreationTime.dwLowDateTime &&
           info->ftCreationTime.dwHighDateTime ==
               old.ftCreationTime.dwHighDateTime;
}

/*
 * Finds what stands at the output path, without changing it: nothing, a
 * file to replace, a device or pipe, or something no output can go to.
 */
void
os_output_prepare(const char *path)
{
    out_path = path;
    wchar_t *w = to_utf16(path);
    const DWORD attr = w != NULL ? GetFileAttributesW(w) : 0;
    if (w == NULL)
        kind = BLOCKED;
    else if (is_stream(w))
        kind = STREAM;
    else if ((out_full = full_path(w)) == NULL)
        kind = BLOCKED;
    else if (attr == INVALID_FILE_ATTRIBUTES)
        kind = nothing_there() ? NOTHING : BLOCKED;
    else
        kind = attr & FILE_ATTRIBUTE_DIRECTORY ? BLOCKED : OLD;
    free(w);
    if (kind == OLD) {
        HANDLE h = open_itself(FILE_READ_ATTRIBUTES);
        old_known = h != INVALID_HANDLE_VALUE &&
                    GetFileInformationByHandle(h, &old) != 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
}

/* Marks the file open on h for deletion at its close, or unmarks it. */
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
    static unsigned int spare;
    unsigned int r;
    if (rand_s(&r) != 0)
        r = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ spare++;
    for (int i = 0; i < 6; i++, r /= 62)
        s[i] = static_cast<wchar_t>(set[r % 62]);
}

/*
 * Creates a new file beside path, a full path, named .NAME.XXXXXX, NAME cut
 * short at a character's start where it is long, exclusively, marked for
 * deletion until os_output_close keeps it. Returns its handle and puts its
 * name, to be freed, in *name; or returns INVALID_HANDLE_VALUE.
 */
static HANDLE
create_beside(const wchar_t *path, wchar_t **name)
{
    size_t dir = 0;
    for (size_t i = 0; path[i] != 0; i++)
        if (path[i] == L'\\' || path[i] == L'/')
            dir = i + 1;
    size_t len = wcslen(path + dir);
    if (len == 0)
        return INVALID_HANDLE_VALUE;
    if (len > 200) /* leave room for the suffix within a name's limit */
        len = pair_at(path + dir, 199) ? 199 : 200;
    wchar_t *tmp =
        static_cast<wchar_t *>(malloc((dir + len + 9) * sizeof *tmp));
    if (tmp == NULL)
        return INVALID_HANDLE_VALUE;
    wmemcpy(tmp, path, dir);
    tmp[dir] = L'.';
    wmemcpy(tmp + dir + 1, path + dir, len);
    tmp[dir + 1 + len] = L'.';
    tmp[dir + len + 8] = 0;
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(tmp + dir + len + 2);
        HANDLE h = CreateFileW(tmp, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            temp_marked = mark_for_deletion(h, TRUE) == 0;
            *name = tmp;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    free(tmp);
    return INVALID_HANDLE_VALUE;
}

/* Removes the file made beside the output, if any, and forgets it. */
static void
drop_temp(void)
{
    if (temp_path != NULL)
        DeleteFileW(temp_path);
    free(temp_path);
    temp_path = NULL;
}

/* Whether the new file could not replace the old one, which is then
 * rewritten in place. */
static int retry_in_place;

/* Opens the old file at the output path for rewriting in place, unbuffered
 * so that a failure can empty it. Returns the stream, or NULL. */
static FILE *
open_old(void)
{
    FILE *fp = _wfopen(out_full, L"wb");
    if (fp != NULL) {
        setvbuf(fp, NULL, _IONBF, 0);
        in_place = 1;
    }
    return fp;
}

/*
 * Opens the output for writing: the device or pipe found there; a new file
 * beside it, to be moved over it by os_output_commit; or the old file itself
 * where no file can be made beside it or the new one cannot replace it.
 * Returns the stream, or NULL if no output can be created.
 */
FILE *
os_output_open(void)
{
    if (kind == STREAM)
        return open_wide(out_path, L"wb");
    if (kind == BLOCKED)
        return NULL;
    HANDLE h = retry_in_place ? INVALID_HANDLE_VALUE
                              : create_beside(out_full, &temp_path);
    if (h == INVALID_HANDLE_VALUE)
        return kind == OLD ? open_old() : NULL;
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    FILE *fp = fd >= 0 ? _fdopen(fd, "wb") : NULL;
    if (fp == NULL) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        drop_temp();
    }
    return fp;
}

/*
 * Closes fp, the output, after the writes that returned rc, flushing a file
 * to stable storage first. Where the writes, the flush or the close failed,
 * removes the file made beside the output, or empties the old one rewritten
 * in place. Returns 0, or -1 on failure.
 */
int
os_output_close(FILE *fp, int rc)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    if (rc == 0 && fflush(fp) != 0)
        rc = -1;
    if (rc == 0 && (temp_path != NULL || in_place) && !FlushFileBuffers(h))
        rc = -1;
    if (rc != 0 && in_place)
        _chsize_s(_fileno(fp), 0);
    if (rc == 0 && temp_path != NULL && temp_marked &&
        mark_for_deletion(h, FALSE) != 0)
        rc = -1;
    if (fclose(fp) != 0)
        rc = -1;
    in_place = 0;
    if (rc != 0)
        drop_temp();
    return rc;
}

/* Returns 1 if the last error may be another process holding the file for
 * a moment, as virus scanners and indexers do. */
static int
held_by_another(void)
{
    const DWORD e = GetLastError();
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ||
           e == ERROR_LOCK_VIOLATION;
}

/*
 * Puts the closed output in place: moves the file made beside it over it,
 * if there is one, and retries for about a second while another process
 * holds either. Returns 0 once the output stands at its path; OS_AGAIN
 * if the move was refused and the old file is to be rewritten in place, by
 * os_output_open once more; or -1, with the new file removed.
 */
int
os_output_commit(void)
{
    if (temp_path == NULL)
        return 0;
    const ULONGLONG start = GetTickCount64();
    BOOL moved;
    while (!(moved = MoveFileExW(temp_path, out_full,
                                 MOVEFILE_REPLACE_EXISTING |
                                     MOVEFILE_WRITE_THROUGH)) &&
           held_by_another() && GetTickCount64() - start < 1000)
        Sleep(10);
    const int refused = !moved && held_by_another();
    if (moved) {
        free(temp_path);
        temp_path = NULL;
        return 0;
    }
    drop_temp();
    if (refused && kind == OLD && !retry_in_place) {
        retry_in_place = 1;
        return OS_AGAIN;
    }
    return -1;
}

/*
 * Ends the output's life. After a failure (rc nonzero), the file that stood
 * at the output path is removed, so that no old icon is mistaken for a new
 * one, if it is still the very one found: never another run's newer file,
 * and through the handle that was checked. Devices and pipes are left alone.
 */
void
os_output_finish(int rc)
{
    BY_HANDLE_FILE_INFORMATION now;
    HANDLE h = rc != 0 && kind == OLD
                   ? open_itself(DELETE | FILE_READ_ATTRIBUTES)
                   : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) {
        if (GetFileInformationByHandle(h, &now) && is_old(&now))
            mark_for_deletion(h, TRUE);
        CloseHandle(h);
    }
    free(out_full);
    out_full = NULL;
}
