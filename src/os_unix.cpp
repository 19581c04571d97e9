/*
 * The platform layer on POSIX systems. The output is written into a new file
 * beside it and renamed over it, so that its path never holds a partial
 * container and a link planted there is replaced, never followed.
 */

#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Longest path the stream check follows; longer ones are not streams. */
enum { path_room = 4096 };

/* Most links the stream check follows, as the kernel's own limit. */
enum { max_hops = 40 };

/*
 * The output under way, for the signal handler to clean up: the name of the
 * temporary file, or the descriptor of a file written in place. Changed
 * only while signals are held.
 */
static char *temp_path;
static volatile sig_atomic_t in_place_fd = -1;

static const int cleanup_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

/* The command line is already the one the logic needs. Returns 0. */
int
os_args(int *, char ***)
{
    return 0;
}

/* Print a message, formatted as by vfprintf, on standard error. */
void
os_report(const char *fmt, va_list ap)
{
    vfprintf(stderr, fmt, ap);
}

/* Returns 1 if errno says the path names nothing that could be opened. */
static int
nothing_there(void)
{
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ||
           errno == ENAMETOOLONG;
}

/*
 * Returns 1 if out and in name one file, 0 if they do not or either names
 * nothing, and -1 if it cannot be told: the caller must then assume so.
 */
int
os_same_file(const char *out, const char *in)
{
    struct stat so, si;
    if (stat(out, &so) != 0)
        return nothing_there() ? 0 : -1;
    if (stat(in, &si) != 0)
        return nothing_there() ? 0 : -1;
    return so.st_dev == si.st_dev && so.st_ino == si.st_ino;
}

/* Returns the size of the regular file at path, or -1 if it is none. */
long long
os_file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

/* Opens path for reading bytes. Returns the stream, or NULL. */
FILE *
os_open_input(const char *path)
{
    return fopen(path, "rb");
}

/* Positions fp at offset 0 from whence. Returns 0, or nonzero on failure. */
int
os_seek(FILE *fp, int whence)
{
    return fseeko(fp, 0, whence);
}

/* Returns the position of fp, or -1 on failure. */
long long
os_tell(FILE *fp)
{
    return static_cast<long long>(ftello(fp));
}

/* Returns the device of the file system mounted at path, or of none, -1. */
static long long
mount_device(const char *path)
{
    struct stat st, root;
    if (stat(path, &st) != 0 || stat("/", &root) != 0 ||
        st.st_dev == root.st_dev)
        return -1;
    return static_cast<long long>(st.st_dev);
}

/*
 * Puts into next the target of the link cur, as a path from where cur is
 * read. Returns 0, or -1 if it cannot be read or is too long.
 */
static int
link_target(const char *cur, char *next)
{
    char text[path_room];
    const ssize_t n = readlink(cur, text, sizeof text - 1);
    if (n < 0)
        return -1;
    text[n] = '\0';
    const char *slash = strrchr(cur, '/');
    const int dir =
        text[0] == '/' || slash == NULL ? 0 : static_cast<int>(slash - cur + 1);
    const int len = snprintf(next, path_room, "%.*s%s", dir, cur, text);
    return len > 0 && len < path_room ? 0 : -1;
}

/* Copies path into dest, of path_room bytes. Returns 1, or 0 if too long. */
static int
copy_path(char *dest, const char *path)
{
    const size_t len = strlen(path);
    if (len >= path_room)
        return 0;
    memcpy(dest, path, len + 1);
    return 1;
}

/*
 * Returns 1 if path leads to a stream or device that must be written where
 * it stands, and puts into dest the path to open it by: a character device,
 * FIFO or socket, or a descriptor's link in /proc (/dev/stdout, whatever it
 * is open on). Only links of this user's or the system's are followed, so
 * that a link planted by someone else is replaced, never written through.
 * Returns 0 otherwise.
 */
static int
stream_at(const char *path, char *dest)
{
    char cur[path_room], next[path_room];
    const char *at = path;
    long long proc = 0;
    uid_t me = 0;
    for (int hop = 0; hop <= max_hops; hop++) {
        struct stat st;
        if (lstat(at, &st) != 0)
            return 0;
        if (!S_ISLNK(st.st_mode))
            return (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ||
                    S_ISSOCK(st.st_mode)) &&
                   copy_path(dest, at);
        if (hop == 0) { /* only now worth asking */
            proc = mount_device("/proc");
            me = geteuid();
        }
        if (static_cast<long long>(st.st_dev) == proc)
            return copy_path(dest, at);
        if ((st.st_uid != me && st.st_uid != 0) || link_target(at, next) != 0)
            return 0;
        memcpy(cur, next, sizeof cur);
        at = cur;
    }
    return 0;
}

/*
 * Make the output path ready: a regular file or a link there is removed,
 * unless it leads to a stream. Returns what is left there, an os_output_kind.
 */
int
os_clear_output(const char *path)
{
    char dest[path_room];
    if (stream_at(path, dest))
        return OS_OUTPUT_STREAM;
    struct stat st;
    if (lstat(path, &st) != 0)
        return OS_OUTPUT_NEW;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return OS_OUTPUT_BLOCKED;
    if (remove(path) == 0 || errno == ENOENT)
        return OS_OUTPUT_NEW;
    return OS_OUTPUT_KEPT;
}

/* Empties the file open on fd. Returns 0, or -1 on failure. */
static int
empty(int fd)
{
    return ftruncate(fd, 0);
}

/* Cleans up the output under way, then ends the process by sig. */
static void
on_signal(int sig)
{
    if (temp_path != NULL)
        unlink(temp_path);
    else if (in_place_fd >= 0)
        empty(in_place_fd);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, NULL);
    raise(sig); /* held until the handler returns, then fatal */
}

/* Holds every signal that can be held, saving the mask before into *old. */
static void
hold_signals(sigset_t *old)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, old);
}

/* Restores the signal mask that hold_signals saved. */
static void
release_signals(const sigset_t *old)
{
    sigprocmask(SIG_SETMASK, old, NULL);
}

/*
 * Has the cleanup signals clean up the output before they end the process,
 * except those ignored from the start (as under nohup). A file size limit
 * then makes a write fail instead of killing the process.
 */
static void
catch_signals(void)
{
    struct sigaction sa = {}, old;
    sigfillset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    for (int sig : cleanup_signals)
        if (sigaction(sig, NULL, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, NULL);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, NULL);
}

/* Forgets the name of the file made beside the output, now put in place. */
static void
forget_temp(void)
{
    sigset_t old;
    hold_signals(&old);
    char *name = temp_path;
    temp_path = NULL;
    release_signals(&old);
    free(name);
}

/* Removes the file made beside the output, if any, and forgets it. */
static void
drop_temp(void)
{
    if (temp_path != NULL)
        remove(temp_path);
    forget_temp();
}

/* Fills six characters of s with letters and digits, hard to foresee. */
static void
random_suffix(char *s)
{
    static const char set[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static uint64_t x;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    x += static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(ts.tv_sec) << 30) ^
         (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts)) << 20) ^
         0x9E3779B97F4A7C15u;
    uint64_t z = x; /* splitmix64's finaliser */
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (int i = 0; i < 6; i++, z /= 62)
        s[i] = set[z % 62];
}

/*
 * Creates a new file beside path, named .NAME.XXXXXX, exclusively and so
 * never through a link, with the permissions of a plain create. Returns its
 * stream and puts its name, to be freed, in *name; or returns NULL.
 */
static FILE *
create_beside(const char *path, char **name)
{
    const char *base = path, *end = path;
    for (; *end != '\0'; end++)
        if (*end == '/')
            base = end + 1;
    const size_t dir = static_cast<size_t>(base - path);
    size_t len = static_cast<size_t>(end - base);
    if (len == 0)
        return NULL;
    if (len > 200) /* leave room for the suffix within a name's limit */
        len = 200;
    char *tmp = static_cast<char *>(malloc(dir + len + 9));
    if (tmp == NULL)
        return NULL;
    memcpy(tmp, path, dir);
    tmp[dir] = '.';
    memcpy(tmp + dir + 1, base, len);
    tmp[dir + 1 + len] = '.';
    tmp[dir + len + 8] = '\0';
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(tmp + dir + len + 2);
        FILE *fp = fopen(tmp, "wbx");
        if (fp != NULL) {
            *name = tmp;
            return fp;
        }
        if (errno != EEXIST)
            break;
    }
    free(tmp);
    return NULL;
}

/*
 * Writes fp, open on fd, a regular file, where it stands: unbuffered, so
 * that a failure or a signal can empty it with nothing left to flush.
 */
static void
write_in_place(FILE *fp, int fd)
{
    sigset_t old;
    setvbuf(fp, NULL, _IONBF, 0);
    hold_signals(&old);
    in_place_fd = fd;
    release_signals(&old);
}

/*
 * Opens the stream or device that path leads to, for writing, as long as
 * it is still the one found: a descriptor's link to a regular file empties
 * that file, as a plain create would. Returns the stream, or NULL.
 */
static FILE *
open_stream(const char *path)
{
    char dest[path_room];
    struct stat before, after;
    if (!stream_at(path, dest) || stat(dest, &before) != 0)
        return NULL;
    const int fd = open(dest, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    FILE *fp = NULL;
    if (fstat(fd, &after) == 0 && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino &&
        (!S_ISREG(after.st_mode) || ftruncate(fd, 0) == 0))
        fp = fdopen(fd, "wb");
    if (fp == NULL)
        close(fd);
    else if (S_ISREG(after.st_mode))
        write_in_place(fp, fd);
    return fp;
}

/*
 * Rewrites in place the old file at path, which could not be removed.
 * Returns the stream, or NULL.
 */
static FILE *
open_in_place(const char *path)
{
    struct stat st;
    const int fd =
        open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    FILE *fp = NULL;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        fp = fdopen(fd, "wb");
    if (fp == NULL)
        close(fd);
    else
        write_in_place(fp, fd);
    return fp;
}

/*
 * Opens the output at path for writing, given what os_clear_output left
 * there: a new file beside it, to be renamed over it by os_commit_output;
 * the stream or device itself; or, where no file can be made beside an old
 * one that could not be removed, that old file. Returns the stream, or NULL
 * if no output can be created.
 */
FILE *
os_open_output(const char *path, int kind)
{
    if (kind == OS_OUTPUT_BLOCKED)
        return NULL;
    catch_signals();
    if (kind == OS_OUTPUT_STREAM)
        return open_stream(path);

    sigset_t old;
    char *name = NULL;
    hold_signals(&old);
    FILE *fp = create_beside(path, &name);
    temp_path = name;
    release_signals(&old);
    if (fp == NULL && kind == OS_OUTPUT_KEPT)
        return open_in_place(path);
    return fp;
}

/*
 * Closes fp, the output, after the writes that returned rc. Where the writes
 * or the close failed, removes the file made beside the output, or empties
 * the old one rewritten in place. Returns 0, or -1 on failure.
 */
int
os_close_output(FILE *fp, int rc)
{
    if (rc == 0 && fflush(fp) != 0)
        rc = -1;
    if (rc != 0 && in_place_fd >= 0)
        empty(fileno(fp));
    if (fclose(fp) != 0)
        rc = -1;

    sigset_t old;
    hold_signals(&old);
    in_place_fd = -1;
    release_signals(&old);
    if (rc != 0)
        drop_temp();
    return rc;
}

/*
 * Puts the closed output in place: renames the file made beside path over
 * it, if there is one. Returns 0 once the output stands at path, or -1 with
 * the file made beside it removed.
 */
int
os_commit_output(const char *path)
{
    if (temp_path == NULL)
        return 0;
    sigset_t old;
    char *name = NULL;
    hold_signals(&old);
    const int rc = rename(temp_path, path);
    if (rc == 0) {
        name = temp_path;
        temp_path = NULL;
    }
    release_signals(&old);
    free(name);
    if (rc != 0)
        drop_temp();
    return rc == 0 ? 0 : -1;
}
