/*
 * The platform layer on POSIX.1-2008 systems: Linux, macOS and the BSDs.
 * The output is written into a new file beside it, flushed to disk and
 * renamed over it, so that its path holds the old file or the new one,
 * whole, at every moment; a link planted there is replaced, never followed.
 * Streams and devices are written where they stand, but only once the very
 * object opened is seen to be one.
 *
 * What only some systems offer sits in the primitives below, each with a
 * portable version beside it, which QUORREL_POSIX_ONLY builds on Linux too:
 * Linux holds folders and links open with O_PATH, knows /proc's links by
 * their file system and writes the new file unnamed (O_TMPFILE) until it is
 * whole, so that not even SIGKILL leaves a part of it; macOS flushes the
 * drive's cache with F_FULLFSYNC.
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

#if defined(__linux__) && !defined(QUORREL_POSIX_ONLY)
#define LINUX_EXTRAS 1
#include <sys/vfs.h>
#else
#define LINUX_EXTRAS 0
#endif

/* Most links followed in looking for a stream, as Linux's own limit. */
enum { max_hops = 40 };

/* Longest link target, with its terminating zero. */
enum { target_room = 4096 };

/* Longest part of the output's name kept in the new file's name. */
enum { kept_name = 200 };

/* What stands at the output path, as os_output_prepare found it. */
enum kind {
    NOTHING, /* the container goes in a new file */
    OLD,     /* a file or link, to be replaced */
    STREAM,  /* a device, FIFO or descriptor, open on out_fd */
    WAITING, /* a FIFO without a reader, to be opened once there is work */
    BLOCKED, /* a directory or the like, or a stream that cannot be written */
};

/* How the container is being written, in the order they are tried. */
enum way {
    UNNAMED,  /* a new file without a name until it is whole */
    NAMED,    /* a new file .NAME.XXXXXX beside the output */
    IN_PLACE, /* the old file itself, or a stream */
};

/* What tells one file from any other, even one that took its place. */
struct identity {
    dev_t dev;
    ino_t ino;
    struct timespec changed;
};

/*
 * The output. Where it is a file, out_dir is its folder and out_name its
 * name there; old tells the old file or link. out_fd is the stream found
 * there; wait_dir, wait_name and wait_flags say where to open the FIFO that
 * had no reader, and waited what it was.
 */
static int kind = BLOCKED;
static int out_dir = -1;
static const char *out_name;
static struct identity old;
static int out_fd = -1;
static int wait_dir = -1;
static char wait_name[target_room];
static int wait_flags;
static struct identity waited;

/*
 * The output being written: the first way still worth trying, the way in
 * use, its descriptor (kept: no fileno call) and whether it is a regular
 * file; temp_name is the name given to a new file. Signals are held from
 * the naming of an unnamed file to its renaming, when holding says so and
 * unheld keeps the mask before.
 */
static int first_way = UNNAMED;
static int way;
static int open_fd = -1;
static int out_regular;
static char temp_name[kept_name + 9];
static int holding;
static sigset_t unheld;

/*
 * For the signal handler, changed only while signals are held: whether
 * temp_name exists, and the descriptor of a file written in place.
 */
static volatile sig_atomic_t temp_made;
static volatile sig_atomic_t in_place_fd = -1;

/* Returns 1 if a link that st describes may be followed: this user's or
 * the system's. */
static int
trusted(const struct stat *st)
{
    return st->st_uid == geteuid() || st->st_uid == 0;
}

/* ---- Primitives: what differs from one system to another. ---- */

/* Opens the folder path in at to work in. Returns it, or -1. */
static int
open_dir(int at, const char *path)
{
#if LINUX_EXTRAS
    return openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_SEARCH
    /* One that may be searched but not listed. */
    if (fd < 0 && errno == EACCES)
        fd = openat(at, path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
#endif
}

/*
 * Looks at name in at without following a link there: fills *st and, for a
 * link, sets *magic if it is one of /proc's, which lead to open files
 * whatever their text, and reads its text into t (target_room bytes) if
 * it may be followed. Returns the text's length, 0 if none was read,
 * or -1 if nothing can be seen. Where links cannot be held open, the text
 * read may be of a link that took the place of the one examined.
 */
static ssize_t
look(int at, const char *name, struct stat *st, int *magic, char *t)
{
    ssize_t n = 0;
    *magic = 0;
#if LINUX_EXTRAS
    static const long proc_magic = 0x9fa0; /* /proc's file system type */
    struct statfs fs;
    /* The link itself, held open: what is checked is what is read. */
    const int fd = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, st) != 0)
        n = -1;
    else if (S_ISLNK(st->st_mode) && fstatfs(fd, &fs) == 0 &&
             fs.f_type == proc_magic)
        *magic = 1;
    else if (S_ISLNK(st->st_mode) && trusted(st))
        n = readlinkat(fd, "", t, target_room - 1);
    if (fd >= 0)
        close(fd);
#else
    if (fstatat(at, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        n = -1;
    else if (S_ISLNK(st->st_mode) && trusted(st))
        n = readlinkat(at, name, t, target_room - 1);
#endif
    if (n > 0)
        t[n] = '\0';
    return n;
}

/*
 * Creates a file without a name in the folder dir, for writing, with the
 * permissions of a plain create. Returns its descriptor, or -1 where the
 * system cannot make such a file, or name it (by name_unnamed).
 */
static int
create_unnamed(int dir)
{
#if LINUX_EXTRAS
    /* Named through /proc: without it, a named file from the start. */
    struct stat st;
    if (fstatat(AT_FDCWD, "/proc/self/fd", &st, 0) != 0)
        return -1;
    return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = ENOTSUP;
    return -1;
#endif
}

/*
 * Gives the unnamed file open on fd the name name in dir. Returns 0, or -1
 * (EEXIST if the name is taken), with no name given.
 */
static int
name_unnamed(int fd, int dir, const char *name)
{
#if LINUX_EXTRAS
    /* Through /proc's link: linking the descriptor itself takes a
     * privilege. A /proc that is not the system's may have linked another
     * file. */
    struct stat mine, linked;
    char link[32] = "/proc/self/fd/", digits[12];
    size_t n = 0, at = sizeof "/proc/self/fd/" - 1;
    for (int rest = fd; n == 0 || rest > 0; rest /= 10)
        digits[n++] = static_cast<char>('0' + rest % 10);
    while (n > 0)
        link[at++] = digits[--n];
    link[at] = '\0';
    if (linkat(AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    if (fstatat(fd, "", &mine, AT_EMPTY_PATH) == 0 &&
        fstatat(dir, name, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == linked.st_dev && mine.st_ino == linked.st_ino)
        return 0;
    unlinkat(dir, name, 0);
    errno = ENOENT;
    return -1;
#else
    (void)fd;
    (void)dir;
    (void)name;
    errno = ENOTSUP;
    return -1;
#endif
}

/*
 * Returns 0 once what was written to fd, a regular file, is on stable
 * storage, or -1. A file system that cannot flush is taken at its word.
 */
static int
flush_to_disk(int fd)
{
#ifdef F_FULLFSYNC
    /* fsync alone leaves the data in the drive's cache here. */
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    return fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
#else
    return fdatasync(fd) == 0 || errno == EINVAL ? 0 : -1;
#endif
}

/* Puts the time st was last changed into *t, to the nanosecond. */
static void
changed_at(const struct stat *st, struct timespec *t)
{
#ifdef __APPLE__
    *t = st->st_ctimespec;
#else
    *t = st->st_ctim;
#endif
}

/*
 * The signals that end a process by default, but for those of its own
 * faults, the real-time ones and SIGKILL and SIGSTOP, which cannot be
 * caught: the ones that clean up the output first.
 */
static const int fatal_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,
    SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef __linux__
    SIGIO,   SIGPWR,  SIGSTKFLT,
#endif
};

/* Puts the real-time signals' range into *first and *last; empty if none. */
static void
realtime_signals(int *first, int *last)
{
#ifdef SIGRTMIN
    *first = SIGRTMIN;
    *last = SIGRTMAX;
#else
    *first = 1;
    *last = 0;
#endif
}

/* ---- The logic, the same on every system. ---- */

/*
 * The command line is already the one the logic needs. Fills any of the
 * standard descriptors that is closed with a placeholder that can be
 * neither read nor written, so that no file the command opens takes its
 * number: no message then goes into the output, and a descriptor's link to
 * a closed one stays closed. Returns 0.
 */
int
os_args(int *, char ***)
{
    int fd;
    while ((fd = open_dir(AT_FDCWD, "/")) >= 0 && fd < 3)
        ;
    if (fd >= 0)
        close(fd);
    return 0;
}

/* Print a message, formatted as by vfprintf, on standard error. */
void
os_report(const char *fmt, va_list ap)
{
    vfprintf(stderr, fmt, ap);
}

/*
 * Returns 1 if out and in name one file, 0 if they do not or either cannot
 * be examined: an input that cannot is left for the loader to report, and
 * an output that cannot is none the command can write or remove.
 */
int
os_same_file(const char *out, const char *in)
{
    struct stat so, si;
    return fstatat(AT_FDCWD, out, &so, 0) == 0 &&
           fstatat(AT_FDCWD, in, &si, 0) == 0 && so.st_dev == si.st_dev &&
           so.st_ino == si.st_ino;
}

/* Returns the size of the regular file at path, or -1 if it is none. */
long long
os_file_size(const char *path)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode))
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

/* Fills *id with what tells the file st describes. */
static void
identify(const struct stat *st, struct identity *id)
{
    id->dev = st->st_dev;
    id->ino = st->st_ino;
    changed_at(st, &id->changed);
}

/* Returns 1 if st describes the file that id tells, unchanged since. */
static int
same_identity(const struct stat *st, const struct identity *id)
{
    struct identity now;
    identify(st, &now);
    return now.dev == id->dev && now.ino == id->ino &&
           now.changed.tv_sec == id->changed.tv_sec &&
           now.changed.tv_nsec == id->changed.tv_nsec;
}

/*
 * Returns 1 if st, found in the folder dir, is a file or FIFO that others
 * may not write into there: in a sticky folder that all may write to, one
 * owned by neither this user nor the folder's owner, which a planted node
 * would be.
 */
static int
protected_in(int dir, const struct stat *st)
{
    struct stat d;
    if (fstatat(dir, ".", &d, 0) != 0)
        return 1;
    return (d.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
           st->st_uid != geteuid() && st->st_uid != d.st_uid;
}

/*
 * Returns the number N if s is the decimal number of a descriptor and nothing
 * more, or -1.
 */
static int
fd_number(const char *s)
{
    long n = 0;
    if (*s == '\0')
        return -1;
    for (; *s >= '0' && *s <= '9' && n < 1000000; s++)
        n = n * 10 + (*s - '0');
    return *s == '\0' && n < 1000000 ? static_cast<int>(n) : -1;
}

/*
 * Returns what a descriptor's link names: the descriptor N of this process
 * for /dev/fd/N and /proc/self/fd/N (and the like), -2 for that of another
 * process, or -1 if path is no such link. Told from the text alone, so that
 * a descriptor's link is known as one even where /proc is not mounted.
 */
static int
descriptor_named(const char *path)
{
    static const char proc[] = "/proc/", fd[] = "/fd/";
    if (path[0] != '/')
        return -1;
    if (strncmp(path, "/dev/fd/", 8) == 0)
        return fd_number(path + 8);
    if (strncmp(path, proc, 6) != 0)
        return -1;
    const char *p = path + 6, *slash = strchr(p, '/');
    if (slash == NULL || strncmp(slash, fd, 4) != 0)
        return -1;
    const int n = fd_number(slash + 4);
    const size_t len = static_cast<size_t>(slash - p);
    if (n < 0)
        return -1;
    if ((len == 4 && strncmp(p, "self", 4) == 0) ||
        (len == 11 && strncmp(p, "thread-self", 11) == 0))
        return n;
    char pid[16];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    if (strlen(pid) == len && strncmp(p, pid, len) == 0)
        return n;
    for (const char *q = p; q < slash; q++)
        if (*q < '0' || *q > '9')
            return -1;
    return len > 0 ? -2 : -1;
}

/*
 * Takes fd, open for writing on what the output path leads to, as the
 * output if it is a stream or device, or a regular file that a descriptor's
 * link leads to (rewritten in place). Closes fd otherwise. Returns the kind
 * of output now open.
 */
static int
take_stream(int fd)
{
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fstat(fd, &st) != 0 ||
        (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode) &&
         !S_ISSOCK(st.st_mode) && !S_ISREG(st.st_mode)) ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return BLOCKED;
    }
    out_fd = fd;
    out_regular = S_ISREG(st.st_mode);
    return STREAM;
}

/*
 * Takes this process's descriptor n as the output, through a copy, if it is
 * open for writing. Returns the kind of output now open.
 */
static int
take_descriptor(int n)
{
    const int flags = fcntl(n, F_GETFL);
    if (flags < 0 ||
        ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR))
        return BLOCKED;
    const int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? BLOCKED : take_stream(fd);
}

/*
 * Opens name in dir, which st describes, for writing, with the extra open
 * flags, without waiting for a FIFO's reader: a FIFO that has none yet is
 * opened by os_output_open, once the inputs are loaded. Returns the kind of
 * output found.
 */
static int
open_for_writing(int dir, const char *name, int extra, const struct stat *st)
{
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | extra;
    int fd = openat(dir, name, flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO && !S_ISFIFO(st->st_mode))
        fd = openat(dir, name, flags);
    if (fd >= 0)
        return take_stream(fd);
    if (errno != ENXIO || !S_ISFIFO(st->st_mode) ||
        strlen(name) >= sizeof wait_name ||
        (wait_dir = fcntl(dir, F_DUPFD_CLOEXEC, 0)) < 0)
        return BLOCKED;
    memcpy(wait_name, name, strlen(name) + 1);
    wait_flags = extra;
    identify(st, &waited);
    return WAITING;
}

/*
 * Opens the FIFO that had no reader when the output was prepared, waiting
 * for one. Returns the kind of output now open.
 */
static int
open_waiting(void)
{
    struct stat st;
    const int fd = openat(wait_dir, wait_name,
                          O_WRONLY | O_NOCTTY | O_CLOEXEC | wait_flags);
    if (fd < 0)
        return BLOCKED;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
        st.st_dev != waited.dev || st.st_ino != waited.ino) {
        close(fd);
        return BLOCKED;
    }
    return take_stream(fd);
}

/*
 * Opens name in dir, a device or FIFO that st describes, for writing, as
 * long as the node itself is still there (no link is followed) and others
 * may write into it there. Returns the kind of output found.
 */
static int
open_node(int dir, const char *name, const struct stat *st)
{
    if (protected_in(dir, st))
        return BLOCKED;
    const int kind_found = open_for_writing(dir, name, O_NOFOLLOW, st);
    struct stat now;
    if (kind_found != STREAM)
        return kind_found;
    if (fstat(out_fd, &now) != 0 || now.st_dev != st->st_dev ||
        now.st_ino != st->st_ino) {
        close(out_fd);
        out_fd = -1;
        return BLOCKED;
    }
    return STREAM;
}

/*
 * Opens what the descriptor's link name in dir leads to, through the system.
 * Returns the kind of output found.
 */
static int
open_through(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, 0) != 0)
        return BLOCKED;
    return open_for_writing(dir, name, 0, &st);
}

/* Opens the folder of path, its first len bytes, to work in. Returns it, or
 * -1. */
static int
open_folder(int at, const char *path, size_t len)
{
    char dir[target_room];
    if (len == 0)
        return open_dir(at, ".");
    if (len >= sizeof dir)
        return -1;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return open_dir(at, dir);
}

/*
 * Returns the offset of the last component of path: by hand, since each
 * library function called costs a symbol lookup at start-up.
 */
static size_t
base_at(const char *path)
{
    size_t base = 0;
    for (size_t i = 0; path[i] != '\0'; i++)
        if (path[i] == '/')
            base = i + 1;
    return base;
}

/*
 * Follows the link name in dir, and any links it leads to, as long as they
 * are this user's or the system's, to a stream or device to be written where
 * it stands: a device or FIFO, or what a descriptor's link leads to. Returns
 * STREAM, WAITING or BLOCKED for those, or OLD if the link is to be
 * replaced.
 */
static int
follow(int dir, const char *name)
{
    char text[2][target_room];
    int at = dir, result = OLD;
    for (int hop = 0; hop <= max_hops; hop++) {
        struct stat st;
        int magic;
        char *t = text[hop % 2];
        const ssize_t n = look(at, name, &st, &magic, t);
        if (n >= 0 && !S_ISLNK(st.st_mode)) {
            if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
                result = open_node(at, name, &st);
            break;
        }
        if (magic)
            result = open_through(at, name);
        if (n <= 0)
            break;
        const int d = descriptor_named(t);
        if (d != -1) {
            result = d >= 0 ? take_descriptor(d) : open_through(at, t);
            break;
        }
        const size_t base = base_at(t);
        const int next = open_folder(at, t, base);
        if (at != dir)
            close(at);
        at = next;
        name = t + base;
        if (at < 0 || *name == '\0')
            break;
    }
    if (at != dir && at >= 0)
        close(at);
    return result;
}

/*
 * Returns the kind of output that an old regular file st, at the output
 * path, makes: one to be replaced, unless it is another user's in a sticky
 * folder, which this user can neither replace nor be let write into.
 */
static int
old_file(const struct stat *st)
{
    struct stat d;
    if (!protected_in(out_dir, st))
        return OLD;
    /* Replacing it takes the folder's owner, or the privilege. */
    const uid_t me = geteuid();
    return fstatat(out_dir, ".", &d, 0) == 0 && (me == 0 || me == d.st_uid)
               ? OLD
               : BLOCKED;
}

/*
 * Finds what stands at the output path, without changing it: nothing, a
 * file or link to replace, a stream or device (opened now, so that what is
 * written is what was checked, unless a FIFO has no reader yet), or
 * something no output can go to. Never fails: what it cannot tell, it takes
 * for something no output can go to.
 */
void
os_output_prepare(const char *path)
{
    const size_t base = base_at(path);
    out_name = path + base;
    const int d = descriptor_named(path);
    if (d >= 0) {
        kind = take_descriptor(d);
        return;
    }
    if (d == -2) {
        kind = open_through(AT_FDCWD, path);
        return;
    }
    if (*out_name == '\0' ||
        (out_dir = open_folder(AT_FDCWD, path, base)) < 0) {
        kind = BLOCKED;
        return;
    }
    struct stat st;
    if (fstatat(out_dir, out_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        kind = errno == ENOENT ? NOTHING : BLOCKED;
        return;
    }
    identify(&st, &old);
    if (S_ISREG(st.st_mode))
        kind = old_file(&st);
    else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        kind = open_node(out_dir, out_name, &st);
    else if (S_ISLNK(st.st_mode))
        kind = follow(out_dir, out_name);
    else
        kind = BLOCKED;
}

/*
 * Empties the file open on fd, so that no part of a container is left in
 * it. Returns 0, or -1 on failure, which leaves nothing better to do.
 */
static int
empty(int fd)
{
    return ftruncate(fd, 0);
}

/* Cleans up the output under way, then ends the process by sig. */
static void
on_signal(int sig)
{
    if (temp_made)
        unlinkat(out_dir, temp_name, 0);
    else if (in_place_fd >= 0)
        empty(in_place_fd);
    signal(sig, SIG_DFL);
    raise(sig); /* held until the handler returns, then fatal */
}

/* Holds every signal that can be held, saving the mask before into *old. */
static void
hold_signals(sigset_t *before)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, before);
}

/* Restores the signal mask that hold_signals saved. */
static void
release_signals(const sigset_t *before)
{
    sigprocmask(SIG_SETMASK, before, NULL);
}

/*
 * Has sig clean up the output first, by sa, unless it was ignored from the
 * start (as under nohup): then it stays ignored.
 */
static void
catch_signal(int sig, const struct sigaction *sa)
{
    struct sigaction before;
    if (sigaction(sig, sa, &before) == 0 && before.sa_handler == SIG_IGN)
        sigaction(sig, &before, NULL);
}

/*
 * Has every signal that ends a process, but for those of its own faults,
 * clean up the output first: a file that has a name, or one written in
 * place, would otherwise be left as it stands.
 */
static void
catch_signals(void)
{
    static int caught;
    struct sigaction sa = {};
    sigset_t mask;
    int first, last;
    if (caught)
        return;
    caught = 1;
    sigfillset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    /* Held meanwhile, a signal to be ignored is dropped when it is again. */
    hold_signals(&mask);
    for (int sig : fatal_signals)
        catch_signal(sig, &sa);
    realtime_signals(&first, &last);
    for (int sig = first; sig <= last; sig++)
        catch_signal(sig, &sa);
    release_signals(&mask);
}

/* Has a file size limit make a write fail instead of ending the process. */
static void
ignore_size_limit(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, NULL);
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
 * Makes temp_name .NAME. and room for six more characters, NAME the
 * output's name cut short at a character's start where it is long. Returns
 * the offset of those six.
 */
static size_t
temp_prefix(void)
{
    size_t len = 0;
    for (; out_name[len] != '\0' && len <= kept_name; len++)
        temp_name[len + 1] = out_name[len];
    if (len > kept_name)
        for (len = kept_name; len > 0 && (out_name[len] & 0xC0) == 0x80; len--)
            ;
    temp_name[0] = '.';
    temp_name[len + 1] = '.';
    temp_name[len + 8] = '\0';
    return len + 2;
}

/*
 * Creates the new file beside the output, temp_name in its folder,
 * exclusively and so never through a link, with the permissions of a plain
 * create. Returns its descriptor, or -1.
 */
static int
create_beside(void)
{
    const size_t suffix = temp_prefix();
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(temp_name + suffix);
        sigset_t before;
        hold_signals(&before);
        const int fd = openat(out_dir, temp_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int err = errno;
        temp_made = fd >= 0;
        release_signals(&before);
        if (fd >= 0 || err != EEXIST)
            return fd;
    }
    return -1;
}

/*
 * Opens the old file for rewriting in place, as long as it is the regular
 * file found at the output path, reached through no link, that others may
 * write into, and empties it. Returns its descriptor, or -1.
 */
static int
open_old(void)
{
    struct stat st;
    const int fd =
        openat(out_dir, out_name,
               O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old.dev ||
        st.st_ino != old.ino || protected_in(out_dir, &st) ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Notes that the old file open on fd was changed by this run, so that it
 * is still known as the one found, for its removal after a failure. */
static void
changed_old(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == old.dev && st.st_ino == old.ino)
        identify(&st, &old);
}

/*
 * Readies fd, a regular file written where it stands, so that a failure or
 * a signal can empty it: no buffer is left to flush after either.
 */
static void
write_in_place(FILE *fp, int fd)
{
    sigset_t before;
    setvbuf(fp, NULL, _IONBF, 0);
    catch_signals();
    hold_signals(&before);
    in_place_fd = fd;
    release_signals(&before);
}

/*
 * Opens a new file for the container beside the output, or the old file in
 * its place, the first way that works from first_way on; sets way. Returns
 * the descriptor, or -1.
 */
static int
open_file(void)
{
    int fd = -1;
    if (first_way == UNNAMED && (fd = create_unnamed(out_dir)) >= 0) {
        way = UNNAMED;
        return fd;
    }
    if (first_way <= NAMED) {
        catch_signals();
        if ((fd = create_beside()) >= 0) {
            way = NAMED;
            return fd;
        }
    }
    if (kind != OLD)
        return -1;
    way = IN_PLACE;
    fd = open_old();
    if (fd >= 0)
        changed_old(fd);
    return fd;
}

/*
 * Opens the output for writing: the stream or device found there; a new
 * file beside it, to be renamed over it by os_output_commit; or the old
 * file itself where no file can be made beside it or the new one cannot
 * replace it. Returns the stream, or NULL if no output can be created.
 */
FILE *
os_output_open(void)
{
    int fd = -1;
    ignore_size_limit();
    if (kind == WAITING)
        kind = open_waiting();
    if (kind == STREAM) {
        fd = out_fd;
        out_fd = -1;
        way = IN_PLACE;
        /* A regular file behind a descriptor is rewritten, as by a shell's
         * > redirection. */
        if (out_regular &&
            (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
            close(fd);
            fd = -1;
        }
    } else if (kind == NOTHING || kind == OLD) {
        out_regular = 1;
        fd = open_file();
    }
    if (fd < 0)
        return NULL;
    FILE *fp = fdopen(fd, "wb");
    if (fp == NULL) {
        close(fd);
        os_output_close(NULL, -1);
        return NULL;
    }
    if (way == IN_PLACE && out_regular)
        write_in_place(fp, fd);
    open_fd = fd;
    return fp;
}

/*
 * Forgets the file written in place, and the one made beside the output,
 * removing it if rc tells of a failure.
 */
static void
forget(int rc)
{
    sigset_t before;
    if (in_place_fd < 0 && (rc == 0 || !temp_made))
        return;
    hold_signals(&before);
    in_place_fd = -1;
    if (temp_made && rc != 0)
        unlinkat(out_dir, temp_name, 0);
    if (rc != 0)
        temp_made = 0;
    release_signals(&before);
}

/*
 * Gives the unnamed file open on fd a name beside the output, temp_name,
 * and holds every signal until os_output_commit has renamed it over the
 * output, or a failure has removed it: what is left at any moment is the
 * old file or the new one. Returns 0, or -1 with errno set.
 */
static int
give_name(int fd)
{
    const size_t suffix = temp_prefix();
    hold_signals(&unheld);
    holding = 1;
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(temp_name + suffix);
        if (name_unnamed(fd, out_dir, temp_name) == 0) {
            temp_made = 1;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return -1;
}

/* Releases the signals that give_name held. */
static void
stop_holding(void)
{
    if (holding)
        release_signals(&unheld);
    holding = 0;
}

/* Returns 1 if err says the disk has no room, or the user no more of it. */
static int
out_of_space(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

/*
 * Closes fp, the output, after the writes that returned rc; fp may be NULL
 * after a failure that left nothing to close. Flushes a regular file to
 * stable storage, and names an unnamed one while it is still open. Where
 * the writes, the flush, the naming or the close failed, removes the new
 * file, or empties the one rewritten in place. Returns 0; OS_AGAIN if the
 * container is to be written once more, by os_output_open, into a named
 * file where the unnamed one could not be named, or into the old file where
 * the disk had no room for the new one beside it; or -1 on failure.
 */
int
os_output_close(FILE *fp, int rc)
{
    int err = rc != 0 ? errno : 0, unnameable = 0;
    if (fp != NULL) {
        if (rc == 0 && fflush(fp) != 0)
            rc = -1, err = errno;
        if (rc == 0 && out_regular && flush_to_disk(open_fd) != 0)
            rc = -1, err = errno;
        if (rc != 0 && in_place_fd >= 0 && empty(open_fd) == 0)
            changed_old(open_fd);
        if (rc == 0 && way == UNNAMED && give_name(open_fd) != 0)
            rc = -1, err = errno, unnameable = err != EEXIST;
        if (fclose(fp) != 0)
            rc = -1, err = errno;
    }
    forget(rc);
    if (rc != 0)
        stop_holding();
    /* A file system may refuse to name it: then a named file it is. */
    if (unnameable && first_way < NAMED) {
        first_way = NAMED;
        return OS_AGAIN;
    }
    if (rc != 0 && way != IN_PLACE && kind == OLD && out_of_space(err)) {
        first_way = IN_PLACE;
        return OS_AGAIN;
    }
    return rc;
}

/* Returns 1 if err says the rename was refused, not that nothing is there:
 * the old file may be rewritten in place instead. */
static int
refused(int err)
{
    return err == EBUSY || err == EXDEV || err == EPERM || err == EACCES;
}

/*
 * Puts the closed output in place: renames the new file over the output,
 * if there is one. Returns 0 once the output stands at its path; OS_AGAIN
 * if the rename was refused (the old file belongs to someone else in a
 * sticky folder, or is mounted there) and the old file is to be rewritten
 * in place, by os_output_open once more; or -1, with the new file removed.
 */
int
os_output_commit(void)
{
    if (!temp_made)
        return 0;
    if (!holding)
        hold_signals(&unheld);
    holding = 1;
    const int rc = renameat(out_dir, temp_name, out_dir, out_name);
    const int err = rc == 0 ? 0 : errno;
    if (rc == 0)
        temp_made = 0;
    stop_holding();
    if (rc == 0)
        return 0;
    forget(-1);
    if (refused(err) && kind == OLD && first_way < IN_PLACE) {
        first_way = IN_PLACE;
        return OS_AGAIN;
    }
    return -1;
}

/*
 * Ends the output's life. After a failure (rc nonzero), the file or link
 * found at the output path is removed, so that no old icon is mistaken for
 * a new one, if it is still the very one found: never another run's newer
 * file. Streams, devices and what is not the same file are left alone.
 */
void
os_output_finish(int rc)
{
    struct stat st;
    if (rc != 0 && kind == OLD &&
        fstatat(out_dir, out_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_identity(&st, &old))
        unlinkat(out_dir, out_name, 0);
    if (out_fd >= 0)
        close(out_fd);
    if (out_dir >= 0)
        close(out_dir);
    if (wait_dir >= 0)
        close(wait_dir);
    out_fd = out_dir = wait_dir = -1;
}
