/*
 * The platform layer on POSIX.1-2008 systems: Linux, macOS and the BSDs.
 *
 * A file at the output path is replaced by a new one, written beside it,
 * flushed to disk and renamed over it, so that the path holds the old file
 * or the new one, whole, at every moment. Streams and devices are written
 * where they stand, but only once the very object opened is seen to be one.
 *
 * What may stand at the output path, and what is done there (find):
 *
 *   At the path                          Done
 *   nothing                              a new file, named there once whole
 *   a file                               a new file renamed over it
 *   another user's link                  replaced, never followed
 *   this user's or root's link           followed, up to 40 links deep: to
 *                                        a device, FIFO or descriptor as
 *                                        below; to anything else, replaced;
 *                                        refused where a folder on its way
 *                                        cannot be opened
 *   a character device or FIFO           written where it stands, opened
 *                                        once the inputs are loaded (a FIFO
 *                                        waits for its reader then)
 *   a descriptor's link: /dev/fd/N,      descriptor N, if open for writing:
 *     /proc/self/fd/N, fd/N in /dev      a stream written, a file rewritten
 *                                        from its start; its flags as found
 *                                        once the command ends
 *   another process's /proc/PID/fd/N,    opened through the system, as a
 *     or a link of /proc's own           device or FIFO, or a file
 *                                        rewritten from its start
 *   a folder, socket or block device     refused
 *   in a sticky folder that all may      refused, unless this user owns the
 *     write to, a file or FIFO that      folder or is root: then a file is
 *     neither this user nor the          replaced, never rewritten in place
 *     folder's owner owns
 *
 * A new file is written in the first of these ways that works (write_file):
 *
 *   UNNAMED   Linux: a file without a name (O_TMPFILE) until it is whole
 *             and flushed, then linked at the output's name where nothing
 *             stands there, else as .NAME.XXXXXX and renamed over it, every
 *             signal held for the two calls.
 *   NAMED     .NAME.XXXXXX from the start, created exclusively, renamed
 *             over the output; a fatal signal removes it.
 *   IN_PLACE  the old file itself, emptied and written; a failure or a
 *             fatal signal empties it.
 *
 *   When                                          Next
 *   UNNAMED cannot be made, or named but for a    NAMED
 *     name taken (no O_TMPFILE, no /proc, a file
 *     system that refuses the link)
 *   no room for the new file (ENOSPC, EDQUOT)     IN_PLACE, if the old file
 *                                                 has no other name; else
 *                                                 none
 *   NAMED cannot be made (a folder this user may  IN_PLACE
 *     not write, no name free in 100)
 *   the rename is refused (EBUSY for a file       IN_PLACE
 *     mounted at the path; EXDEV, EPERM, EACCES)
 *   anything else                                 none
 *
 * A failure leaves no new file and empties a file rewritten in place; it
 * is "Failed to write" once a way got past making its file, silence where
 * none did. After any failure os_output_rollback removes the file or link
 * found at the path, if it is still that very one, unchanged.
 *
 * What only some systems offer sits in the primitives below, each with a
 * portable version beside it, which QUORREL_POSIX_ONLY builds on Linux too:
 * Linux holds folders and links open with O_PATH, knows /proc's links by
 * their file system and writes the new file unnamed; macOS flushes the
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

/* Most links followed, as Linux's own limit. */
enum { max_hops = 40 };

/* Longest link text or folder part, with its terminating zero. */
enum { text_room = 4096 };

/* Longest part of the output's name kept in the new file's name, and the
 * room for that name: ".", the part, ".", six characters, the zero. */
enum { kept_name = 200, temp_room = kept_name + 9 };

/* What stands at the output path, as find tells it. */
enum situation {
    AT_NOTHING,    /* nothing: a new file goes there */
    AT_FILE,       /* a file or link, to be replaced */
    AT_STREAM,     /* a device or FIFO, written where it stands */
    AT_DESCRIPTOR, /* a descriptor of this process, written */
    AT_REFUSED,    /* what no output may go to */
};

/* The ways of writing a new file, in the order they are tried. */
enum way { UNNAMED, NAMED, IN_PLACE, NO_WAY };

/* The step of a way that failed. */
enum step { MAKING, WRITING, NAMING, RENAMING };

/* What tells one file from any other, even one that took its place. */
struct identity {
    dev_t dev;
    ino_t ino;
    struct timespec changed;
};

struct output {
    enum situation at;
    /* The output's folder and its name there; for AT_STREAM, the stream's
     * folder (AT_FDCWD, or one that a link led to) and its name, in text. */
    int dir;
    const char *name;
    struct identity found; /* the file, link or stream found there */
    nlink_t links;         /* how many names the file found has */
    int through;           /* AT_STREAM: opened as the system follows it */
    int descriptor;        /* AT_DESCRIPTOR: the descriptor */
    int seen;              /* what the path leads to is known: */
    dev_t seen_dev;        /* no input may be it */
    ino_t seen_ino;
    int caught;           /* the fatal signals clean up first */
    uint64_t seed;        /* for the new file's names */
    char temp[temp_room]; /* the new file's name beside the output */
    char text[text_room]; /* AT_STREAM: the stream's name, from a link */
};

/*
 * What a fatal signal undoes before the process ends, set while signals
 * are held: the new file undo_name in the folder undo_dir; a file being
 * rewritten, undo_empty; a caller's descriptor undo_fd, whose flags were
 * undo_flags.
 */
static volatile sig_atomic_t undo_dir = -1;
static char undo_name[temp_room];
static volatile sig_atomic_t undo_empty = -1;
static volatile sig_atomic_t undo_fd = -1;
static volatile sig_atomic_t undo_flags;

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
 * whatever their text, and reads its text into t (text_room bytes) if it
 * may be followed. Returns the text's length, 0 if none was read, or -1 if
 * nothing can be seen. Where links cannot be held open, the text read may
 * be of a link that took the place of the one examined.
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
        n = readlinkat(fd, "", t, text_room - 1);
    if (fd >= 0)
        close(fd);
#else
    if (fstatat(at, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        n = -1;
    else if (S_ISLNK(st->st_mode) && trusted(st))
        n = readlinkat(at, name, t, text_room - 1);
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

/* ---- The command's services. ---- */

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

/* Returns the size of the regular file at path, or -1 if it is none. */
long long
os_file_size(const char *path)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

/*
 * Opens path for reading bytes. Returns the stream, or NULL. A FIFO is
 * opened without waiting for a writer, so that it fails at once where it
 * cannot be sized; the flag that does so changes nothing of a file.
 */
FILE *
os_open_input(const char *path)
{
    const int fd =
        openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    FILE *fp = fd >= 0 ? fdopen(fd, "rb") : NULL;
    if (fp == NULL && fd >= 0)
        close(fd);
    return fp;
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

/* ---- Finding what stands at the output path. ---- */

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

/* Returns 1 if st describes what a stream output may be written into. */
static int
writable_kind(const struct stat *st)
{
    return S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode) ||
           S_ISSOCK(st->st_mode) || S_ISREG(st->st_mode);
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
 * Returns 1 if the folder dir is this process's folder of descriptors,
 * /dev/fd, whose names are their numbers: macOS's /dev/stdout is fd/1.
 */
static int
descriptor_folder(int dir)
{
    struct stat d, fds;
    return fstat(dir, &d) == 0 && fstatat(AT_FDCWD, "/dev/fd", &fds, 0) == 0 &&
           d.st_dev == fds.st_dev && d.st_ino == fds.st_ino;
}

/*
 * Takes this process's descriptor n as the output, if it is open for
 * writing on what a stream may be written into. Returns the situation.
 */
static enum situation
take_descriptor(struct output *o, int n)
{
    struct stat st;
    const int flags = fcntl(n, F_GETFL);
    if (flags < 0 ||
        ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR) ||
        fstat(n, &st) != 0 || !writable_kind(&st))
        return AT_REFUSED;
    o->descriptor = n;
    o->seen = 1;
    o->seen_dev = st.st_dev;
    o->seen_ino = st.st_ino;
    return AT_DESCRIPTOR;
}

/*
 * Takes name, which st describes, as the stream to be opened once there is
 * something to write; through says whether the system follows it there.
 * Returns the situation.
 */
static enum situation
take_stream(struct output *o, const char *name, const struct stat *st,
            int through)
{
    const size_t len = strlen(name);
    if (len >= sizeof o->text)
        return AT_REFUSED;
    memcpy(o->text, name, len + 1);
    o->name = o->text;
    identify(st, &o->found);
    o->through = through;
    return AT_STREAM;
}

/*
 * Takes name in dir, a device or FIFO that st describes, as the output,
 * unless others may not write into it there. Returns the situation.
 */
static enum situation
take_node(struct output *o, int dir, const char *name, const struct stat *st)
{
    if (protected_in(dir, st))
        return AT_REFUSED;
    return take_stream(o, name, st, 0);
}

/*
 * Takes what name in dir leads to, a descriptor's link of /proc's, as a
 * stream to be opened through the system. Returns the situation.
 */
static enum situation
take_through(struct output *o, int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, 0) != 0 || !writable_kind(&st))
        return AT_REFUSED;
    return take_stream(o, name, &st, 1);
}

/* Opens the folder of path, its first len bytes, to work in. Returns it, or
 * -1. */
static int
open_folder(int at, const char *path, size_t len)
{
    char dir[text_room];
    if (len == 0)
        return open_dir(at, ".");
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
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
 * Follows the link at the output's name, and any links it leads to, as
 * long as they are this user's or the system's, to a device, FIFO or
 * descriptor to be written where it stands. Returns the situation: that
 * stream's, with o->dir its folder; AT_FILE where the link is to be
 * replaced; AT_REFUSED where a folder on the way cannot be opened or what
 * the links lead to is no output.
 */
static enum situation
follow(struct output *o)
{
    char text[2][text_room];
    enum situation found = AT_FILE;
    const char *name = o->name;
    int at = o->dir;
    for (int hop = 0; hop <= max_hops; hop++) {
        struct stat st;
        int magic, n;
        char *t = text[hop % 2];
        const ssize_t len = look(at, name, &st, &magic, t);
        if (len >= 0 && !S_ISLNK(st.st_mode)) {
            if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
                found = take_node(o, at, name, &st);
            break;
        }
        if (magic)
            found = take_through(o, at, name);
        if (len <= 0)
            break;
        if ((n = descriptor_named(t)) != -1) {
            found = n >= 0 ? take_descriptor(o, n) : take_through(o, at, t);
            break;
        }
        const size_t base = base_at(t);
        const int next = open_folder(at, t, base);
        if (next < 0) {
            /* What cannot be reached is not known to be no stream. */
            if (errno == EACCES || errno == EPERM)
                found = AT_REFUSED;
            break;
        }
        if (at != o->dir)
            close(at);
        at = next;
        name = t + base;
        if (*name == '\0')
            break;
        if ((n = fd_number(name)) >= 0 && descriptor_folder(at)) {
            found = take_descriptor(o, n);
            break;
        }
    }
    if (found == AT_STREAM && at != o->dir) {
        close(o->dir);
        o->dir = at;
    } else if (at != o->dir) {
        close(at);
    }
    return found;
}

/*
 * Returns the situation that an old regular file st, at the output path,
 * makes: one to be replaced, unless it is another user's in a sticky
 * folder, which this user can neither replace nor be let write into.
 */
static enum situation
old_file(const struct output *o, const struct stat *st)
{
    struct stat d;
    if (!protected_in(o->dir, st))
        return AT_FILE;
    /* Replacing it takes the folder's owner, or the privilege. */
    const uid_t me = geteuid();
    return fstatat(o->dir, ".", &d, 0) == 0 && (me == 0 || me == d.st_uid)
               ? AT_FILE
               : AT_REFUSED;
}

/*
 * Finds what stands at path, without changing it or opening it, and fills
 * o to write there. Returns the situation; what it cannot tell, it takes
 * for what no output may go to.
 */
static enum situation
find(struct output *o, const char *path)
{
    const size_t base = base_at(path);
    const int n = descriptor_named(path);
    struct stat st;
    if (n >= 0)
        return take_descriptor(o, n);
    if (n == -2) {
        o->dir = AT_FDCWD;
        return take_through(o, AT_FDCWD, path);
    }
    o->name = path + base;
    if (*o->name == '\0' || (o->dir = open_folder(AT_FDCWD, path, base)) < 0)
        return AT_REFUSED;
    if (fstatat(o->dir, o->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? AT_NOTHING : AT_REFUSED;
    identify(&st, &o->found);
    o->links = st.st_nlink;
    if (S_ISREG(st.st_mode))
        return old_file(o, &st);
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return take_node(o, o->dir, o->name, &st);
    if (S_ISLNK(st.st_mode))
        return follow(o);
    return AT_REFUSED;
}

/*
 * Finds what stands at path, to be replaced or written once the inputs are
 * loaded. Returns the output, or NULL if there is no memory for it, which
 * then no output can be created for.
 */
struct output *
os_output_hold(const char *path)
{
    struct output *o = static_cast<struct output *>(malloc(sizeof *o));
    struct stat st;
    if (o == NULL)
        return NULL;
    o->dir = -1;
    o->name = path;
    o->links = 0;
    o->through = 0;
    o->descriptor = -1;
    o->seen = 0;
    o->caught = 0;
    o->seed = 0;
    o->at = find(o, path);
    if (!o->seen && fstatat(AT_FDCWD, path, &st, 0) == 0) {
        o->seen = 1;
        o->seen_dev = st.st_dev;
        o->seen_ino = st.st_ino;
    }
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
    struct stat st;
    return o != NULL && o->seen && fstatat(AT_FDCWD, path, &st, 0) == 0 &&
           st.st_dev == o->seen_dev && st.st_ino == o->seen_ino;
}

/* ---- Signals. ---- */

/*
 * Empties the file open on fd, so that no part of a container is left in
 * it. Returns 0, or -1 on failure, which leaves nothing better to do.
 */
static int
empty(int fd)
{
    return ftruncate(fd, 0);
}

/* Undoes what the output has under way, then ends the process by sig. */
static void
on_signal(int sig)
{
    if (undo_dir >= 0)
        unlinkat(undo_dir, undo_name, 0);
    if (undo_empty >= 0)
        empty(undo_empty);
    if (undo_fd >= 0)
        fcntl(undo_fd, F_SETFL, undo_flags);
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
 * undo what the output has under way first: a file that has a name, or
 * one written in place, would otherwise be left as it stands.
 */
static void
catch_signals(struct output *o)
{
    struct sigaction sa = {};
    sigset_t before;
    int first, last;
    if (o->caught)
        return;
    o->caught = 1;
    sigfillset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    /* Held meanwhile, a signal to be ignored is dropped when it is again. */
    hold_signals(&before);
    for (int sig : fatal_signals)
        catch_signal(sig, &sa);
    realtime_signals(&first, &last);
    for (int sig = first; sig <= last; sig++)
        catch_signal(sig, &sa);
    release_signals(&before);
}

/* Has a file size limit make a write fail instead of ending the process. */
static void
ignore_size_limit(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, NULL);
}

/* Sets what a fatal signal empties: the file open on fd, or none (-1). */
static void
undo_by_emptying(int fd)
{
    sigset_t before;
    hold_signals(&before);
    undo_empty = fd;
    release_signals(&before);
}

/* ---- Writing a stream where it stands. ---- */

/*
 * Writes the container into fp, open on fd, and has it reach stable
 * storage. Returns 0, or -1 with errno set.
 */
static int
write_whole(FILE *fp, int fd, output_writer writer, const void *arg)
{
    if (writer(fp, arg) != 0 || fflush(fp) != 0 || flush_to_disk(fd) != 0)
        return -1;
    return 0;
}

/*
 * Writes the container into fp, open on fd, a regular file rewritten where
 * it stands, unbuffered so that a failure or a fatal signal can empty it
 * with nothing left to flush. Returns 0, or -1 with the file emptied.
 */
static int
rewrite(struct output *o, FILE *fp, int fd, output_writer writer,
        const void *arg)
{
    setvbuf(fp, NULL, _IONBF, 0);
    catch_signals(o);
    undo_by_emptying(fd);
    const int rc = write_whole(fp, fd, writer, arg);
    if (rc != 0)
        empty(fd);
    undo_by_emptying(-1);
    return rc;
}

/*
 * Opens the device or FIFO that find found, for writing, as long as it is
 * still the very one; a FIFO waits for its reader here. Returns its
 * descriptor, or -1.
 */
static int
open_node(const struct output *o)
{
    const int flags =
        O_WRONLY | O_NOCTTY | O_CLOEXEC | (o->through ? 0 : O_NOFOLLOW);
    struct stat st;
    /* A device that would wait for a carrier is opened without waiting. */
    int fd = openat(o->dir, o->name, flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO) /* a FIFO without a reader, or a device
                                     that refuses so */
        fd = openat(o->dir, o->name, flags);
    if (fd < 0)
        return -1;
    const int now = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !writable_kind(&st) ||
        st.st_dev != o->found.dev || st.st_ino != o->found.ino || now < 0 ||
        fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Opens the caller's descriptor for the output, through a copy, and has it
 * block while the container is written, its flags given back by
 * give_back_flags. Returns the copy, or -1.
 */
static int
open_descriptor(struct output *o)
{
    const int flags = fcntl(o->descriptor, F_GETFL);
    const int fd = flags < 0 ? -1 : fcntl(o->descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || !(flags & O_NONBLOCK))
        return fd;
    /* The flag is the caller's as much as the command's. */
    sigset_t before;
    catch_signals(o);
    hold_signals(&before);
    undo_flags = flags;
    undo_fd = o->descriptor;
    release_signals(&before);
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Gives the caller's descriptor back the flags it had, if they changed. */
static void
give_back_flags(void)
{
    sigset_t before;
    if (undo_fd < 0)
        return;
    hold_signals(&before);
    fcntl(undo_fd, F_SETFL, undo_flags);
    undo_fd = -1;
    release_signals(&before);
}

/*
 * Writes the container into the stream, device or descriptor found at the
 * output path: where it stands, a regular file behind it from its start, as
 * by a shell's > redirection, emptied if the write fails. Returns the
 * result.
 */
static enum output_result
write_stream(struct output *o, output_writer writer, const void *arg)
{
    const int fd = o->at == AT_DESCRIPTOR ? open_descriptor(o) : open_node(o);
    struct stat st;
    FILE *fp = NULL;
    int regular = 0;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        regular = S_ISREG(st.st_mode);
        if (!regular || (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0))
            fp = fdopen(fd, "wb");
    }
    if (fp == NULL) {
        if (fd >= 0)
            close(fd);
        give_back_flags();
        return OUTPUT_NOT_CREATED;
    }
    int rc = regular ? rewrite(o, fp, fd, writer, arg)
             : writer(fp, arg) != 0 || fflush(fp) != 0 ? -1
                                                       : 0;
    if (fclose(fp) != 0)
        rc = -1;
    give_back_flags();
    return rc == 0 ? OUTPUT_WRITTEN : OUTPUT_FAILED;
}

/* ---- Writing a new file. ---- */

/* Fills six characters of s with letters and digits, hard to foresee. */
static void
random_suffix(struct output *o, char *s)
{
    static const char set[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    o->seed += static_cast<uint64_t>(ts.tv_nsec) ^
               (static_cast<uint64_t>(ts.tv_sec) << 30) ^
               (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts)) << 20) ^
               0x9E3779B97F4A7C15u;
    uint64_t z = o->seed; /* splitmix64's finaliser */
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (int i = 0; i < 6; i++, z /= 62)
        s[i] = set[z % 62];
}

/*
 * Makes o->temp .NAME. and room for six more characters, NAME the output's
 * name cut short at a character's start where it is long. Returns the
 * offset of those six.
 */
static size_t
temp_prefix(struct output *o)
{
    size_t len = 0;
    for (; o->name[len] != '\0' && len <= kept_name; len++)
        o->temp[len + 1] = o->name[len];
    if (len > kept_name)
        for (len = kept_name; len > 0 && (o->name[len] & 0xC0) == 0x80; len--)
            ;
    o->temp[0] = '.';
    o->temp[len + 1] = '.';
    o->temp[len + 8] = '\0';
    return len + 2;
}

/*
 * Renames the new file o->temp over the output, with every signal held, and
 * forgets it. Returns 0, or -1 with errno set and the new file removed.
 */
static int
rename_over(struct output *o)
{
    sigset_t before;
    hold_signals(&before);
    const int rc = renameat(o->dir, o->temp, o->dir, o->name);
    const int err = errno;
    if (rc != 0)
        unlinkat(o->dir, o->temp, 0);
    undo_dir = -1;
    release_signals(&before);
    errno = err;
    return rc;
}

/* Closes fp after a failure, keeping errno as the failure set it. */
static void
abandon(FILE *fp)
{
    const int err = errno;
    fclose(fp);
    errno = err;
}

/* Removes o's new file o->temp after a failure, keeping errno. */
static void
remove_new_file(const struct output *o)
{
    const int err = errno;
    sigset_t before;
    hold_signals(&before);
    unlinkat(o->dir, o->temp, 0);
    undo_dir = -1;
    release_signals(&before);
    errno = err;
}

/*
 * Notes that the old file open on fd was changed by this run, so that it
 * is still known as the one found, for its removal after a failure.
 */
static void
note_changed(struct output *o, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == o->found.dev &&
        st.st_ino == o->found.ino)
        identify(&st, &o->found);
}

/*
 * Names the unnamed file open on fd beside the output: at the output's
 * very name where nothing stood there, so that nothing is left to rename,
 * else as o->temp, to be renamed over it, and sets *renamed. Returns 0, or
 * -1 with errno set (EEXIST for no name free) and no name given.
 */
static int
name_new_file(struct output *o, int fd, int *renamed)
{
    *renamed = 0;
    if (o->at == AT_NOTHING) {
        if (name_unnamed(fd, o->dir, o->name) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    const size_t suffix = temp_prefix(o);
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(o, o->temp + suffix);
        if (name_unnamed(fd, o->dir, o->temp) == 0) {
            *renamed = 1;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

/*
 * Writes the container into a file without a name, then gives it its name
 * beside the output, every signal held until it stands in place. Returns
 * 0, or -1 with the step that failed in *step and errno set: nothing of
 * the new file is left.
 */
static int
write_unnamed(struct output *o, output_writer writer, const void *arg,
              enum step *step)
{
    const int fd = create_unnamed(o->dir);
    FILE *fp = fd >= 0 ? fdopen(fd, "wb") : NULL;
    sigset_t before;
    int renamed = 0;
    *step = MAKING;
    if (fp == NULL) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *step = WRITING;
    if (write_whole(fp, fd, writer, arg) != 0) {
        abandon(fp);
        return -1;
    }
    hold_signals(&before);
    *step = NAMING;
    int rc = name_new_file(o, fd, &renamed);
    int err = errno;
    if (fclose(fp) != 0 && rc == 0) {
        err = errno;
        *step = WRITING;
        unlinkat(o->dir, renamed ? o->temp : o->name, 0);
        rc = -1;
    }
    if (rc == 0 && renamed) {
        *step = RENAMING;
        rc = rename_over(o);
        err = errno;
    }
    release_signals(&before);
    errno = err;
    return rc;
}

/*
 * Creates the new file beside the output, o->temp in its folder,
 * exclusively and so never through a link, with the permissions of a plain
 * create, for a fatal signal to remove. Returns its descriptor, or -1.
 */
static int
create_named(struct output *o)
{
    const size_t suffix = temp_prefix(o);
    catch_signals(o);
    for (int tries = 0; tries < 100; tries++) {
        sigset_t before;
        random_suffix(o, o->temp + suffix);
        hold_signals(&before);
        const int fd = openat(o->dir, o->temp,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int err = errno;
        if (fd >= 0) {
            memcpy(undo_name, o->temp, sizeof undo_name);
            undo_dir = o->dir;
        }
        release_signals(&before);
        errno = err;
        if (fd >= 0 || err != EEXIST)
            return fd;
    }
    return -1;
}

/*
 * Writes the container into a new file named beside the output from the
 * start, and renames it over the output. Returns 0, or -1 with the step
 * that failed in *step and errno set: the new file is then removed.
 */
static int
write_named(struct output *o, output_writer writer, const void *arg,
            enum step *step)
{
    *step = MAKING;
    const int fd = create_named(o);
    FILE *fp = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (fp == NULL) {
        if (fd >= 0) {
            close(fd);
            remove_new_file(o);
        }
        return -1;
    }
    *step = WRITING;
    int rc = write_whole(fp, fd, writer, arg);
    int err = errno;
    if (fclose(fp) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    errno = err;
    if (rc != 0) {
        remove_new_file(o);
        return -1;
    }
    *step = RENAMING;
    return rename_over(o);
}

/*
 * Opens the old file for rewriting in place, as long as it is the regular
 * file found at the output path, reached through no link, that others may
 * write into, and empties it. Returns its descriptor, or -1.
 */
static int
open_old(struct output *o)
{
    struct stat st;
    const int fd =
        openat(o->dir, o->name,
               O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != o->found.dev || st.st_ino != o->found.ino ||
        protected_in(o->dir, &st) || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Writes the container into the old file itself. Returns 0, or -1 with
 * the step that failed in *step and errno set: the old file is then
 * emptied.
 */
static int
write_in_place(struct output *o, output_writer writer, const void *arg,
               enum step *step)
{
    *step = MAKING;
    const int fd = o->at == AT_FILE ? open_old(o) : -1;
    FILE *fp = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (fp == NULL) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *step = WRITING;
    int rc = rewrite(o, fp, fd, writer, arg);
    int err = errno;
    /* Still the one found, should the close yet fail. */
    note_changed(o, fd);
    if (fclose(fp) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    errno = err;
    return rc;
}

/* Returns 1 if err says the rename was refused, not that it failed: the
 * old file may be rewritten in place instead. */
static int
refused(int err)
{
    return err == EBUSY || err == EXDEV || err == EPERM || err == EACCES;
}

/*
 * Returns the way to try once way failed at step with err, as the table at
 * the top of this file gives it, or NO_WAY.
 */
static enum way
next_way(const struct output *o, enum way way, enum step step, int err)
{
    const int no_room = err == ENOSPC || err == EDQUOT;
    if (way == UNNAMED &&
        (step == MAKING || (step == NAMING && err != EEXIST && !no_room)))
        return NAMED;
    if (o->at != AT_FILE || way == IN_PLACE)
        return NO_WAY;
    /* Another name would see the old icon rewritten, or emptied. */
    if (no_room && step != RENAMING)
        return o->links == 1 ? IN_PLACE : NO_WAY;
    if ((way == NAMED && step == MAKING) || (step == RENAMING && refused(err)))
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
    enum way way = UNNAMED;
    while (way != NO_WAY) {
        enum step step = MAKING;
        const int rc = way == UNNAMED ? write_unnamed(o, writer, arg, &step)
                       : way == NAMED ? write_named(o, writer, arg, &step)
                                      : write_in_place(o, writer, arg, &step);
        if (rc == 0)
            return OUTPUT_WRITTEN;
        /* Once a way got that far, the output could be created. */
        if (step != MAKING)
            failed = OUTPUT_FAILED;
        way = next_way(o, way, step, errno);
    }
    return failed;
}

/* ---- The output's life. ---- */

/*
 * Puts the container that writer writes into fp at the output path: into a
 * new file, or the stream found there. Returns the result.
 */
enum output_result
os_output_write(struct output *o, output_writer writer, const void *arg)
{
    if (o == NULL)
        return OUTPUT_NOT_CREATED;
    ignore_size_limit();
    switch (o->at) {
    case AT_NOTHING:
    case AT_FILE:
        return write_file(o, writer, arg);
    case AT_STREAM:
    case AT_DESCRIPTOR:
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
    if (o->dir >= 0)
        close(o->dir);
    free(o);
}

/*
 * Ends the output's life after a failure: removes the file or link found at
 * the output path, so that no old icon is mistaken for a new one, if it is
 * still the very one found, unchanged: never another run's newer file.
 * Streams, devices and what is not the same file are left alone.
 */
void
os_output_rollback(struct output *o)
{
    struct stat st;
    if (o != NULL && o->at == AT_FILE &&
        fstatat(o->dir, o->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_identity(&st, &o->found))
        unlinkat(o->dir, o->name, 0);
    os_output_release(o);
}
