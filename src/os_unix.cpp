/*
 * The platform layer on Linux: it leans on O_PATH and on /proc's file system
 * type, which other POSIX systems lack. The output is written into a new
 * file beside it, flushed to disk and renamed over it, so that its path
 * holds the old file or the new one, whole, at every moment; a link planted
 * there is replaced, never followed. Streams and devices are written where
 * they stand, but only once the very object opened is seen to be one.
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
#include <sys/vfs.h>
#include <unistd.h>

/* Most links followed in looking for a stream, as the kernel's own limit. */
enum { max_hops = 40 };

/* Longest link target, with its terminating zero. */
enum { target_room = 4096 };

/* Longest part of the output's name kept in the new file's name. */
enum { kept_name = 200 };

/* The file system type of /proc, whose links lead to open descriptors. */
static const long proc_magic = 0x9fa0;

/* What stands at the output path, as os_output_prepare found it. */
enum kind {
    NOTHING, /* the container goes in a new file */
    OLD,     /* a file or link, to be replaced */
    STREAM,  /* a device, FIFO or descriptor, open on out_fd */
    BLOCKED, /* a directory or the like, or a stream that cannot be written */
};

/*
 * The output. Where it is a file, out_dir is its folder and out_name its
 * name there, and the new file is temp_name in out_dir; old_dev and old_ino
 * tell the old file or link. out_fd is the open stream, or the old file to
 * be rewritten in place once the new one could not replace it.
 */
static int kind = BLOCKED;
static int out_dir = -1;
static const char *out_name;
static dev_t old_dev;
static ino_t old_ino;
static int out_fd = -1;
static int out_regular;  /* whether the open output is a regular file */
static int open_fd = -1; /* the open output's, kept: no fileno call */
static int retry_in_place;
static char temp_name[kept_name + 9];

/*
 * For the signal handler, changed only while signals are held: whether
 * temp_name exists, and the descriptor of a file written in place.
 */
static volatile sig_atomic_t temp_made;
static volatile sig_atomic_t in_place_fd = -1;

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
    while ((fd = openat(AT_FDCWD, "/", O_PATH)) >= 0 && fd < 3)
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
 * Opens name in dir for writing, with the extra open flags; a FIFO without a
 * reader is waited for. Returns the descriptor, or -1.
 */
static int
open_for_writing(int dir, const char *name, int extra)
{
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | extra;
    int fd = openat(dir, name, flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO)
        fd = openat(dir, name, flags);
    return fd;
}

/*
 * Opens name in dir, a device or FIFO that was found there, for writing, as
 * long as the node itself is still there: no link is followed. Returns the
 * kind of output found.
 */
static int
open_node(int dir, const char *name)
{
    struct stat st;
    const int fd = open_for_writing(dir, name, O_NOFOLLOW);
    if (fd < 0)
        return BLOCKED;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        close(fd);
        return BLOCKED;
    }
    return take_stream(fd);
}

/*
 * Opens what the descriptor's link name in dir leads to, through the kernel.
 * Returns the kind of output found.
 */
static int
open_through(int dir, const char *name)
{
    const int fd = open_for_writing(dir, name, 0);
    return fd < 0 ? BLOCKED : take_stream(fd);
}

/* Opens the folder of path name as a directory to work in. Returns it, or
 * -1. */
static int
open_folder(int at, const char *path, size_t len)
{
    char dir[target_room];
    if (len == 0)
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (len >= sizeof dir)
        return -1;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return openat(at, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* Returns the offset of the last component of path. */
static size_t
base_at(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == NULL ? 0 : static_cast<size_t>(slash - path + 1);
}

/*
 * Follows the link name in dir, and any links it leads to, as long as they
 * are this user's or the system's, to a stream or device to be written where
 * it stands: a device or FIFO, or what a descriptor's link leads to. Returns
 * STREAM or BLOCKED for those, or OLD if the link is to be replaced.
 */
static int
follow(int dir, const char *name)
{
    char text[2][target_room];
    const uid_t me = geteuid();
    int at = dir, result = OLD;
    for (int hop = 0; hop <= max_hops; hop++) {
        struct stat st;
        struct statfs fs;
        char *t = text[hop % 2];
        ssize_t n = -1;
        /* The link itself, held open: what is checked is what is read. */
        const int fd = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                result = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)
                             ? open_node(at, name)
                             : OLD;
            else if (fstatfs(fd, &fs) == 0 && fs.f_type == proc_magic)
                result = open_through(at, name);
            else if (st.st_uid == me || st.st_uid == 0)
                n = readlinkat(fd, "", t, target_room - 1);
        }
        if (fd >= 0)
            close(fd);
        if (n <= 0)
            break;
        t[n] = '\0';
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
 * Finds what stands at the output path, without changing it: nothing, a
 * file or link to replace, a stream or device (opened now, so that what is
 * written is what was checked), or something no output can go to. Never
 * fails: what it cannot tell, it takes for something no output can go to.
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
    old_dev = st.st_dev;
    old_ino = st.st_ino;
    if (S_ISREG(st.st_mode))
        kind = OLD;
    else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        kind = open_node(out_dir, out_name);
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
 * Has every signal that ends a process, but for those of its own faults and
 * the real-time ones, clean up the output first; one ignored from the start
 * (as under nohup) stays ignored. A file size limit then makes a write fail
 * instead of killing the process.
 */
static void
catch_signals(void)
{
    static const int fatal[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,  SIGALRM,
                                SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,  SIGVTALRM,
                                SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    struct sigaction sa = {}, old;
    sigset_t mask;
    sigfillset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    /* Held meanwhile, a signal to be ignored is dropped when it is again. */
    hold_signals(&mask);
    for (int sig : fatal)
        if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaction(sig, &old, NULL);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, NULL);
    release_signals(&mask);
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
 * Creates the new file beside the output, .NAME.XXXXXX in its folder, NAME
 * cut short at a character's start where it is long, exclusively and so
 * never through a link, with the permissions of a plain create. Returns
 * its descriptor, or -1.
 */
static int
create_beside(void)
{
    size_t len = strlen(out_name);
    if (len > kept_name)
        for (len = kept_name; len > 0 && (out_name[len] & 0xC0) == 0x80; len--)
            ;
    temp_name[0] = '.';
    memcpy(temp_name + 1, out_name, len);
    temp_name[len + 1] = '.';
    temp_name[len + 8] = '\0';
    for (int tries = 0; tries < 100; tries++) {
        random_suffix(temp_name + len + 2);
        sigset_t old;
        hold_signals(&old);
        const int fd = openat(out_dir, temp_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int err = errno;
        temp_made = fd >= 0;
        release_signals(&old);
        if (fd >= 0 || err != EEXIST)
            return fd;
    }
    return -1;
}

/*
 * Opens the old file for rewriting in place, as long as it is the regular
 * file found at the output path, reached through no link, and empties it.
 * Returns its descriptor, or -1.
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old_dev ||
        st.st_ino != old_ino || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Readies fd, a regular file written where it stands, so that a failure or
 * a signal can empty it: no buffer is left to flush after either.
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
 * Opens the output for writing: the stream or device found there; a new
 * file beside it, to be renamed over it by os_output_commit; or the old
 * file itself where no file can be made beside it or the new one cannot
 * replace it. Returns the stream, or NULL if no output can be created.
 */
FILE *
os_output_open(void)
{
    static int caught;
    if (!caught) {
        catch_signals();
        caught = 1;
    }
    int fd = -1, in_place = 0;
    if (kind == STREAM) {
        fd = out_fd;
        out_fd = -1;
        in_place = out_regular;
        /* A regular file behind a descriptor is rewritten, as by a shell's
         * > redirection. */
        if (in_place &&
            (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
            close(fd);
            fd = -1;
        }
    } else if (kind == NOTHING || kind == OLD) {
        out_regular = 1;
        if (!retry_in_place)
            fd = create_beside();
        if (fd < 0 && kind == OLD) {
            fd = open_old();
            in_place = 1;
        }
    }
    if (fd < 0)
        return NULL;
    FILE *fp = fdopen(fd, "wb");
    if (fp == NULL) {
        close(fd);
        os_output_close(NULL, -1);
        return NULL;
    }
    if (in_place)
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
    sigset_t old;
    hold_signals(&old);
    in_place_fd = -1;
    if (temp_made && rc != 0)
        unlinkat(out_dir, temp_name, 0);
    if (rc != 0)
        temp_made = 0;
    release_signals(&old);
}

/*
 * Returns 0 once what was written to fd, a regular file, is on stable
 * storage, or -1. A file system that cannot flush is taken at its word.
 */
static int
flush_to_disk(int fd)
{
    return fdatasync(fd) == 0 || errno == EINVAL ? 0 : -1;
}

/*
 * Closes fp, the output, after the writes that returned rc; fp may be NULL
 * after a failure that left nothing to close. Flushes a regular file to
 * stable storage. Where the writes, the flush or the close failed, removes
 * the file made beside the output, or empties the one rewritten in place.
 * Returns 0, or -1 on failure.
 */
int
os_output_close(FILE *fp, int rc)
{
    if (fp != NULL) {
        if (rc == 0 && fflush(fp) != 0)
            rc = -1;
        if (rc == 0 && out_regular && flush_to_disk(open_fd) != 0)
            rc = -1;
        if (rc != 0 && in_place_fd >= 0)
            empty(open_fd);
        if (fclose(fp) != 0)
            rc = -1;
    }
    forget(rc);
    return rc;
}

/*
 * Puts the closed output in place: renames the file made beside it over it,
 * if there is one. Returns 0 once the output stands at its path; OS_IN_PLACE
 * if the rename was refused (the old file belongs to someone else in a
 * sticky folder) and the old file is to be rewritten in place, by
 * os_output_open once more; or -1, with the new file removed.
 */
int
os_output_commit(void)
{
    if (!temp_made)
        return 0;
    sigset_t old;
    hold_signals(&old);
    const int rc = renameat(out_dir, temp_name, out_dir, out_name);
    const int refused = rc != 0 && (errno == EPERM || errno == EACCES);
    if (rc == 0)
        temp_made = 0;
    release_signals(&old);
    if (rc == 0)
        return 0;
    forget(-1);
    if (refused && kind == OLD && !retry_in_place) {
        retry_in_place = 1;
        return OS_IN_PLACE;
    }
    return -1;
}

/*
 * Ends the output's life. After a failure (rc nonzero), a file or link that
 * stood at the output path is removed, so that no old icon is mistaken for
 * a new one; streams, devices and what is not the same file are left alone.
 */
void
os_output_finish(int rc)
{
    struct stat st;
    if (rc != 0 && kind == OLD &&
        fstatat(out_dir, out_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == old_dev && st.st_ino == old_ino)
        unlinkat(out_dir, out_name, 0);
    if (out_fd >= 0)
        close(out_fd);
    if (out_dir >= 0)
        close(out_dir);
    out_fd = out_dir = -1;
}
