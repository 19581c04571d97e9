/*
 * The primitives of the output's policy (output.h) on POSIX.1-2008 systems:
 * Linux, macOS and the BSDs; and the command's few other services.
 *
 * What may stand at the output path, and what is done there (find):
 *
 *   At the path                          Done
 *   nothing                              a new file, named there once whole
 *   a file                               a new file put in its place
 *   another user's link                  replaced, never followed
 *   this user's or root's link           followed, up to 40 links deep: to
 *                                        a device, FIFO or descriptor as
 *                                        below; to anything else, or to
 *                                        nothing, replaced; refused where a
 *                                        folder on its way exists but
 *                                        cannot be searched, or what it
 *                                        leads to cannot be told
 *   a character device or FIFO           written where it stands, opened
 *                                        once the inputs are loaded and
 *                                        only if the very object is still
 *                                        of the kind found (a FIFO waits
 *                                        for its reader then)
 *   a descriptor's link: /dev/fd/N,      descriptor N, if open for writing:
 *     /proc/self/fd/N, fd/N in /dev,     a stream written, a file rewritten
 *     however spelt (//dev/./fd/N), or   from its start; told by its text,
 *     N in a folder that the system      with or without /proc, or by the
 *     finds is this process's folder     folder's identity; it blocks and
 *     of descriptors                     bypasses no cache while written,
 *                                        its flags given back after
 *   a link to a number in a folder that  refused, saying so: only the
 *     is not there, with /proc hidden    system could tell
 *   another process's /proc/PID/fd/N,    opened through the system, as a
 *     /proc/PID/... of this process in   device or FIFO, or a file
 *     another PID namespace, or a link  rewritten from its start
 *     of /proc's own
 *   a folder, socket or block device     refused
 *   in a sticky folder that all may      refused, unless this user owns the
 *     write to, a file, FIFO or device   folder or is root: then a file is
 *     that neither this user nor the     replaced, never rewritten in place
 *     folder's owner owns
 *   what cannot be told                  refused
 *
 * How each step of the policy's ways goes here:
 *
 *   make UNNAMED    Linux: O_TMPFILE in the output's folder, with /proc
 *                   there to name it through; CANNOT_MAKE elsewhere
 *   name UNNAMED    linkat of /proc/self/fd/N: at the output's name where
 *                   nothing stood, else beside it; every signal is held
 *                   from this link to the rename; CANNOT_MAKE where the
 *                   link is refused (ENOENT, EXDEV, EMLINK as well)
 *   make NAMED      openat O_EXCL; a fatal signal removes it from then on
 *   cannot make     EACCES, EPERM, EROFS, EOPNOTSUPP: any other error of
 *                   making or naming the new file is FAILED, and ends the
 *                   run
 *   put in place    renameat; EBUSY (a file mounted there), EXDEV, EPERM
 *                   and EACCES are REFUSED
 *   flush           fdatasync; macOS F_FULLFSYNC, or fsync where refused;
 *                   EINVAL (cannot flush) taken for done
 *   no room         ENOSPC, EDQUOT
 *
 * The file written is held on a descriptor of its own while the policy
 * writes a stream on a copy, so that a close that fails is a failure of
 * the write, met before the file is named, and the file can still be
 * removed or emptied. What a fatal signal undoes is one record (undo), set
 * only by set_undo, with every signal held; the handlers are installed the
 * first time it holds something, and undo_now does it, for a signal and
 * for a failure alike.
 *
 * What only some systems offer sits in the primitives at the top, each
 * with a portable version beside it, which QUORREL_POSIX_ONLY builds on
 * Linux too: Linux holds folders and links open with O_PATH, knows /proc's
 * links by their file system and writes the new file unnamed; macOS flushes
 * the drive's cache with F_FULLFSYNC.
 */

#include "os.h"
#include "output.h"

#include <cerrno>
#include <climits>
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
/* /proc's file system type, whose links lead to open files. */
static const long proc_magic = 0x9fa0;
#else
#define LINUX_EXTRAS 0
#endif
#ifdef __linux__
#include <sys/syscall.h>
#endif

/* The flag of writes that bypass the cache, where there is one. */
#ifdef O_DIRECT
static const int direct_io = O_DIRECT;
#else
static const int direct_io = 0;
#endif

/* Most links followed, as Linux's own limit. */
enum { max_hops = 40 };

/* Longest link text or folder part, with its terminating zero. */
enum { text_room = 4096 };

/* Longest name of a new file beside the output, with its zero. */
enum { name_room = 256 };

/* What tells one file from any other, even one that took its place. */
struct identity {
    dev_t dev;
    ino_t ino;
    mode_t kind; /* its file type */
    struct timespec changed;
    struct timespec modified; /* which a rename leaves as it was */
};

/* What the file being written is. */
enum written { NONE, NEW_FILE, OLD_FILE, STREAM };

/* A set of signals held. */
#ifdef __linux__
/* The kernel's own: the C library will not hold the two signals it keeps
 * for itself (32, 33), which another process may send all the same. */
struct mask {
    uint64_t bits[(_NSIG - 1) / 64];
};
#else
struct mask {
    sigset_t set;
};
#endif

struct place {
    enum situation at;
    const char *path; /* the output path, as given */
    /* The output's folder and its name there; for a stream, the stream's
     * folder (AT_FDCWD, or one that a link led to) and its name. */
    int dir;
    const char *name;
    struct identity found; /* the file, link or stream found there */
    nlink_t links;         /* how many names the file found has */
    int through;           /* a stream opened as the system follows it */
    int descriptor;        /* a descriptor of this process as the stream */
    int seen;              /* what the path leads to is known: */
    dev_t seen_dev;        /* no input may be it */
    ino_t seen_ino;
    enum written written; /* the file being written, */
    int fd;               /* held on this descriptor */
    int held;             /* every signal held, since before */
    struct mask before;
    char text[text_room]; /* a stream's name, from a link */
};

/*
 * What a fatal signal undoes before the process ends, and a failure by the
 * same path (undo_now): the new file name in the folder dir, if it is still
 * the file open on file; the file open on empty, emptied; the descriptor
 * flagged given its flags back. Set only by set_undo.
 */
struct undo {
    int dir;
    char name[name_room];
    int file;
    int empty;
    int flagged;
    int flags;          /* the caller's flags the command took off */
    const char *output; /* the output's name, beside which name is */
};
static struct undo undo = {-1, {0}, -1, -1, -1, 0, NULL};

/* Returns 1 if a link that st describes may be followed: this user's or
 * the system's. */
static int
trusted(const struct stat *st)
{
    return st->st_uid == geteuid() || st->st_uid == 0;
}

/* Returns what no room, or else any failure, makes of err. */
static enum outcome
failure(int err)
{
    return err == ENOSPC || err == EDQUOT ? NO_ROOM : FAILED;
}

/* Returns what making or naming a file beside the output met, from err:
 * the name taken, no room, a folder this user may not write (or no such
 * file here: EOPNOTSUPP), or else a failure. */
static enum outcome
making_failure(int err)
{
    if (err == EEXIST)
        return NAME_TAKEN;
    if (err == EACCES || err == EPERM || err == EROFS || err == EOPNOTSUPP)
        return CANNOT_MAKE;
    return failure(err);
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

/* What look sees at a name. */
enum sight {
    SEEN_NOTHING, /* nothing there */
    SEEN_NODE,    /* a file, folder, device, ...: not a link */
    SEEN_LINK,    /* a link that may be followed, its text read */
    SEEN_FOREIGN, /* a link that may not */
    SEEN_MAGIC,   /* one of /proc's links, which lead to open files */
    SEEN_UNTOLD,  /* what could not be told */
};

/*
 * Looks at name in at without following a link there: fills *st, and the
 * text of a link that may be followed into t (text_room bytes). Returns
 * what it saw. Where links cannot be held open, the text read may be of a
 * link that took the place of the one examined.
 */
static enum sight
look(int at, const char *name, struct stat *st, char *t)
{
    ssize_t n = 0;
    enum sight seen = SEEN_UNTOLD;
#if LINUX_EXTRAS
    struct statfs fs;
    /* The link itself, held open: what is checked is what is read. */
    const int fd = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        seen = errno == ENOENT || errno == ENOTDIR ? SEEN_NOTHING : SEEN_UNTOLD;
    else if (fstat(fd, st) != 0)
        seen = SEEN_UNTOLD;
    else if (!S_ISLNK(st->st_mode))
        seen = SEEN_NODE;
    else if (fstatfs(fd, &fs) != 0)
        seen = SEEN_UNTOLD;
    else if (fs.f_type == proc_magic)
        seen = SEEN_MAGIC;
    else if (!trusted(st))
        seen = SEEN_FOREIGN;
    else if ((n = readlinkat(fd, "", t, text_room - 1)) > 0)
        seen = SEEN_LINK;
    if (fd >= 0)
        close(fd);
#else
    if (fstatat(at, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        seen = errno == ENOENT || errno == ENOTDIR ? SEEN_NOTHING : SEEN_UNTOLD;
    else if (!S_ISLNK(st->st_mode))
        seen = SEEN_NODE;
    else if (!trusted(st))
        seen = SEEN_FOREIGN;
    else if ((n = readlinkat(at, name, t, text_room - 1)) > 0)
        seen = SEEN_LINK;
#endif
    if (n > 0)
        t[n] = '\0';
    return seen;
}

/*
 * Creates a file without a name in the folder dir, for writing, with the
 * permissions of a plain create. Returns its descriptor, or -1 with errno
 * set: EOPNOTSUPP where the system cannot make such a file, or name it.
 */
static int
create_unnamed(int dir)
{
#if LINUX_EXTRAS
    /* Named through /proc: without it, a named file from the start. */
    struct stat st;
    if (fstatat(AT_FDCWD, "/proc/self/fd", &st, 0) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
            errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    /* A kernel or file system without O_TMPFILE. */
    if (fd < 0 && (errno == EISDIR || errno == EINVAL))
        errno = EOPNOTSUPP;
    return fd;
#else
    (void)dir;
    errno = ENOTSUP;
    return -1;
#endif
}

static void identify(const struct stat *st, struct identity *id);
static void remove_if(int dir, const char *name, const char *output,
                      const struct identity *id);

/*
 * Gives the unnamed file open on fd the name name in dir, beside the output
 * named output. Returns 0, or -1 with errno set (EEXIST if the name is
 * taken) and no name given.
 */
static int
name_unnamed(int fd, int dir, const char *name, const char *output)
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
    const int known = fstatat(dir, name, &linked, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && fstat(fd, &mine) == 0 && mine.st_dev == linked.st_dev &&
        mine.st_ino == linked.st_ino)
        return 0;
    if (known) {
        struct identity id;
        identify(&linked, &id);
        remove_if(dir, name, output, &id);
    }
    errno = ENOENT;
    return -1;
#else
    (void)fd;
    (void)dir;
    (void)name;
    (void)output;
    errno = ENOTSUP;
    return -1;
#endif
}

/*
 * Returns 0 once what was written to fd, a regular file, is on stable
 * storage, or -1 with errno set. A file system that cannot flush is taken
 * at its word.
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

/* Puts the times st was last changed and last written into *changed and
 * *modified, to the nanosecond. */
static void
times_of(const struct stat *st, struct timespec *changed,
         struct timespec *modified)
{
#ifdef __APPLE__
    *changed = st->st_ctimespec;
    *modified = st->st_mtimespec;
#else
    *changed = st->st_ctim;
    *modified = st->st_mtim;
#endif
}

/*
 * The signals that end a process by default, but for those of its own
 * faults, the real-time ones and SIGKILL and SIGSTOP, which cannot be
 * caught: the ones that undo what is under way first.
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

#ifdef __linux__
/* Linux's signals 32 and 33, which the C library keeps for itself. */
static const uint64_t reserved = uint64_t(3) << 31;
/* Which of them the caller held: the mask is the caller's until the first
 * hold, and 32 and 33 are held or let go by the command from then on. */
static uint64_t callers_reserved = 0;
#endif

/* Holds every signal that can be held, saving the mask before into *before. */
static void
hold_signals(struct mask *before)
{
#ifdef __linux__
    static int first = 1;
    struct mask all;
    memset(&all, 0xff, sizeof all);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, all.bits, before->bits,
            sizeof all.bits);
    if (first) {
        callers_reserved = before->bits[0] & reserved;
        first = 0;
    }
#else
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before->set);
#endif
}

/*
 * Restores the mask before, but for the signals that cannot be caught here
 * and may not end the process while something is to be undone: Linux's 32
 * and 33, which the C library keeps for itself and will not let a program
 * catch. They are held while undo holds anything, and end the process once
 * it is clear, unless the caller held them.
 */
static void
release_signals(const struct mask *before)
{
#ifdef __linux__
    struct mask now = *before;
    if (undo.dir >= 0 || undo.empty >= 0 || undo.flagged >= 0)
        now.bits[0] |= reserved;
    else
        now.bits[0] = (now.bits[0] & ~reserved) | callers_reserved;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, now.bits, NULL, sizeof now.bits);
#else
    sigprocmask(SIG_SETMASK, &before->set, NULL);
#endif
}

/* Returns bits that are hard to foresee: the clock's, and where this run's
 * stack lies. */
uint64_t
sys_entropy(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(ts.tv_sec) << 30) ^
           (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts)) << 20);
}

const int sys_rewrites_for_room = 1;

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

/* ---- What a fatal signal undoes. ---- */

/* Gives the caller's descriptor fd back the flags that were taken off. */
static void
give_back_flags(int fd, int taken)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | taken);
}

/*
 * Undoes what undo holds: removes the new file if it is still the one
 * made, empties the file being rewritten, gives the descriptor its flags
 * back. For a fatal signal and a failure alike; safe in a signal handler.
 */
static void
undo_now(void)
{
    struct stat made, there;
    struct identity id;
    if (undo.dir >= 0 && fstat(undo.file, &made) == 0) {
        identify(&made, &id);
        /* A name of this run's own is taken by no other; the output's is. */
        if (strcmp(undo.name, undo.output) == 0)
            remove_if(undo.dir, undo.name, undo.output, &id);
        else if (fstatat(undo.dir, undo.name, &there, AT_SYMLINK_NOFOLLOW) ==
                     0 &&
                 there.st_dev == made.st_dev && there.st_ino == made.st_ino)
            unlinkat(undo.dir, undo.name, 0);
    }
    if (undo.empty >= 0 && ftruncate(undo.empty, 0) != 0) {
        /* nothing better to do: the failure is reported, or the signal
           ends the process */
    }
    if (undo.flagged >= 0)
        give_back_flags(undo.flagged, undo.flags);
}

/* Undoes what is under way, then ends the process by sig. */
static void
on_signal(int sig)
{
    undo_now();
    signal(sig, SIG_DFL);
    raise(sig); /* held until the handler returns, then fatal */
}

/*
 * Has sig undo what is under way first, by sa, unless it was ignored from
 * the start (as under nohup): then it stays ignored.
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
 * undo what is under way first. Called with every signal held.
 */
static void
catch_signals(void)
{
    struct sigaction sa = {};
    int first, last;
    sigfillset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    for (int sig : fatal_signals)
        catch_signal(sig, &sa);
    realtime_signals(&first, &last);
    for (int sig = first; sig <= last; sig++)
        catch_signal(sig, &sa);
}

/*
 * Makes u what a fatal signal undoes, with every signal held. The handlers
 * are installed the first time it holds something, unless the caller holds
 * every signal until it is clear again (held): nothing can reach it then.
 */
static void
set_undo(const struct undo *u, int held)
{
    static int caught;
    struct mask before;
    hold_signals(&before);
    if (!caught && !held && (u->dir >= 0 || u->empty >= 0 || u->flagged >= 0)) {
        catch_signals();
        caught = 1;
    }
    undo = *u;
    release_signals(&before);
}

/* Makes what undo holds nothing. */
static void
clear_undo(void)
{
    const struct undo none = {-1, {0}, -1, -1, -1, 0, NULL};
    set_undo(&none, 1);
}

/* Has a file size limit make a write fail instead of ending the process. */
static void
ignore_size_limit(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, NULL);
}

/* ---- Finding what stands at the output path. ---- */

/* Fills *id with what tells the file st describes. */
static void
identify(const struct stat *st, struct identity *id)
{
    id->dev = st->st_dev;
    id->ino = st->st_ino;
    id->kind = st->st_mode & S_IFMT;
    times_of(st, &id->changed, &id->modified);
}

/* Returns 1 if the times a and b are the same. */
static int
same_time(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* Returns 1 if st describes the file that id tells, unchanged since; or,
 * once renamed by this run (moved), unwritten since. */
static int
same_identity(const struct stat *st, const struct identity *id, int moved)
{
    struct identity now;
    identify(st, &now);
    return now.dev == id->dev && now.ino == id->ino && now.kind == id->kind &&
           (moved ? same_time(&now.modified, &id->modified)
                  : same_time(&now.changed, &id->changed));
}

/*
 * Removes name in dir, beside the output named output, if it is still the
 * file that id tells, in one step that no other process can come between:
 * renamed aside to a fresh name, checked there, and removed; what is found
 * there instead is put back, unless a newer file has taken the name
 * meanwhile. A removal that fails is passed over. Safe in a signal handler.
 */
static void
remove_if(int dir, const char *name, const char *output,
          const struct identity *id)
{
    char aside[temp_room];
    uint64_t seed = 0;
    struct stat st;
    int tries = 0;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_identity(&st, id, 0))
        return;
    /* A name nothing stands at, where only this run looks. */
    do
        fresh_name(aside, output, &seed);
    while (fstatat(dir, aside, &st, AT_SYMLINK_NOFOLLOW) == 0 && ++tries < 10);
    if (tries == 10 || renameat(dir, name, dir, aside) != 0)
        return;
    if (fstatat(dir, aside, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_identity(&st, id, 1)) {
        unlinkat(dir, aside, 0);
        return;
    }
    /* Put back by a link, which takes no name that is taken. */
    if (linkat(dir, aside, dir, name, 0) == 0 || errno == EEXIST)
        unlinkat(dir, aside, 0);
    else if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        renameat(dir, aside, dir, name); /* where links are not made */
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
 * would be; and where the folder cannot be examined.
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
 * Returns the number N if s, of len bytes, is the decimal number of a
 * descriptor and nothing more, as the system reads one (no leading zero,
 * at most INT_MAX), or -1.
 */
static int
fd_number(const char *s, size_t len)
{
    long long n = 0;
    if (len == 0 || len > 10 || (len > 1 && s[0] == '0'))
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        n = n * 10 + (s[i] - '0');
    }
    return n <= INT_MAX ? static_cast<int>(n) : -1;
}

/* Returns 1 if the file that st describes is the one at path, as the
 * system follows it; 0 if not, or nothing is there; -1 if that cannot be
 * told. */
static int
is_at(const struct stat *st, const char *path)
{
    struct stat at;
    if (fstatat(AT_FDCWD, path, &at, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
    return at.st_dev == st->st_dev && at.st_ino == st->st_ino;
}

/*
 * Returns N if name in the folder dir is this process's descriptor N: the
 * folder is its folder of descriptors, as the system finds /proc/self/fd
 * or /dev/fd, however it was reached. Returns -2 where a number's folder
 * cannot be told, -1 otherwise.
 */
static int
descriptor_in(int dir, const char *name)
{
    struct stat d;
    const int n = fd_number(name, strlen(name));
    if (n < 0)
        return -1;
    if (fstat(dir, &d) != 0)
        return -2;
    if (!S_ISDIR(d.st_mode))
        return -1;
    /* A look that fails tells nothing, whatever the next would. */
    const int proc = is_at(&d, "/proc/self/fd");
    const int dev = proc != 0 ? proc : is_at(&d, "/dev/fd");
    return dev < 0 ? -2 : dev == 1 ? n : -1;
}

/* Returns 1 if the system has a folder of this process's descriptors, by
 * which it resolves a descriptor's link: none where /proc is hidden. */
static int
descriptors_reachable(void)
{
    struct stat st;
    return fstatat(AT_FDCWD, "/proc/self/fd", &st, 0) == 0 ||
           fstatat(AT_FDCWD, "/dev/fd", &st, 0) == 0;
}

/* Returns 1 if the len bytes at s are the text t. */
static int
is(const char *s, size_t len, const char *t)
{
    return strlen(t) == len && memcmp(s, t, len) == 0;
}

/*
 * Returns 1 if the len bytes at pid are this process's number in /proc: as
 * /proc/self tells it; where nothing does, as the system tells it, unless
 * /proc is the system's own, of a PID namespace this process is not in.
 */
static int
this_process(const char *pid, size_t len)
{
    char self[16];
    const ssize_t n = readlinkat(AT_FDCWD, "/proc/self", self, sizeof self);
    if (n > 0)
        return static_cast<size_t>(n) == len && memcmp(self, pid, len) == 0;
#if LINUX_EXTRAS
    struct statfs fs;
    if (statfs("/proc", &fs) == 0 && fs.f_type == proc_magic)
        return 0;
#endif
    const int mine =
        snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
    return mine > 0 && static_cast<size_t>(mine) == len &&
           memcmp(self, pid, len) == 0;
}

/*
 * Returns what a descriptor's link names, however it is spelt (repeated
 * slashes, "." parts): the descriptor N of this process for /dev/fd/N and
 * /proc/self/fd/N (and the like), -2 for that of another process, or -1 if
 * path is no such link. Told from the text, so that a descriptor's link is
 * known as one even where /proc is not mounted.
 */
static int
descriptor_named(const char *path)
{
    const char *part[4];
    size_t len[4], parts = 0;
    if (path[0] != '/')
        return -1;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end != '\0' && *end != '/')
            end++;
        if (end == p) /* a slash at the end: a folder, which none is */
            return -1;
        if (!(end - p == 1 && *p == '.')) {
            if (parts == 4)
                return -1;
            part[parts] = p;
            len[parts++] = static_cast<size_t>(end - p);
        }
        p = end;
    }
    if (parts == 3 && is(part[0], len[0], "dev") && is(part[1], len[1], "fd"))
        return fd_number(part[2], len[2]);
    if (parts != 4 || !is(part[0], len[0], "proc") ||
        !is(part[2], len[2], "fd") || fd_number(part[3], len[3]) < 0)
        return -1;
    if (is(part[1], len[1], "self") || is(part[1], len[1], "thread-self"))
        return fd_number(part[3], len[3]);
    for (size_t i = 0; i < len[1]; i++)
        if (part[1][i] < '0' || part[1][i] > '9')
            return -1;
    return this_process(part[1], len[1]) ? fd_number(part[3], len[3]) : -2;
}

/*
 * Takes this process's descriptor n as the output, if it is open for
 * writing on what a stream may be written into. Returns the situation.
 */
static enum situation
take_descriptor(struct place *p, int n)
{
    struct stat st;
    const int flags = fcntl(n, F_GETFL);
    if (flags < 0 ||
        ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR) ||
        fstat(n, &st) != 0 || !writable_kind(&st))
        return AT_REFUSED;
    p->descriptor = n;
    p->seen = 1;
    p->seen_dev = st.st_dev;
    p->seen_ino = st.st_ino;
    return AT_STREAM;
}

/*
 * Takes name, which st describes, as the stream to be opened once there is
 * something to write; through says whether the system follows it there.
 * Returns the situation.
 */
static enum situation
take_stream(struct place *p, const char *name, const struct stat *st,
            int through)
{
    const size_t len = strlen(name);
    if (len >= sizeof p->text)
        return AT_REFUSED;
    memcpy(p->text, name, len + 1);
    p->name = p->text;
    identify(st, &p->found);
    p->through = through;
    return AT_STREAM;
}

/*
 * Takes name in dir, a device or FIFO that st describes, as the output,
 * unless others may not write into it there. Returns the situation.
 */
static enum situation
take_node(struct place *p, int dir, const char *name, const struct stat *st)
{
    if (protected_in(dir, st))
        return AT_REFUSED;
    return take_stream(p, name, st, 0);
}

/*
 * Takes what name in dir leads to, a descriptor's link of /proc's, as a
 * stream to be opened through the system. Returns the situation.
 */
static enum situation
take_through(struct place *p, int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, 0) != 0 || !writable_kind(&st))
        return AT_REFUSED;
    return take_stream(p, name, &st, 1);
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
 * Puts into out (text_room bytes) the path that the link text t names from
 * the folder where, a path or "" if not known: t itself if absolute.
 * Returns 0, or -1 if it is not known or too long.
 */
static int
join(char *out, const char *where, const char *t)
{
    const size_t w = t[0] == '/' ? 0 : strlen(where), n = strlen(t);
    if ((t[0] != '/' && w == 0) || w + n >= text_room)
        return -1;
    memcpy(out, where, w);
    memcpy(out + w, t, n + 1);
    return 0;
}

/*
 * Follows the link at the output's name, and any links it leads to, as
 * long as they are this user's or the system's, to a device, FIFO or
 * descriptor to be written where it stands. path is the output's, from
 * which a link's folder is known by name, so that a descriptor's link is
 * told by its text. Returns the situation: that stream's, with p->dir its
 * folder; AT_FILE where the link is to be replaced; AT_REFUSED where
 * anything on the way cannot be told.
 */
static enum situation
follow(struct place *p, const char *path)
{
    char text[2][text_room], where[2][text_room];
    enum situation found = AT_REFUSED;
    const char *name = p->name;
    int at = p->dir, hop = 0, n;
    if (join(where[1], "", path) != 0) /* the output's folder, by name */
        where[1][0] = '\0';
    where[1][base_at(where[1])] = '\0';
    for (;; hop++) {
        struct stat st;
        char *t = text[hop % 2], *named = where[hop % 2];
        const char *folder = where[(hop + 1) % 2];
        /* However the folder was reached, through links the system
         * followed: a descriptor of this process's own is written. */
        if ((n = descriptor_in(at, name)) != -1) {
            found = n >= 0 ? take_descriptor(p, n) : AT_REFUSED;
            break;
        }
        const enum sight seen =
            hop > max_hops ? SEEN_FOREIGN : look(at, name, &st, t);
        if (seen == SEEN_NODE &&
            (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
            found = take_node(p, at, name, &st);
            break;
        }
        if (seen == SEEN_MAGIC) {
            found = take_through(p, at, name);
            break;
        }
        if (seen != SEEN_LINK) {
            /* Nothing, a file, a folder, a foreign link: the link is
             * replaced; but what cannot be told is refused. */
            found = seen == SEEN_UNTOLD ? AT_REFUSED : AT_FILE;
            break;
        }
        if (join(named, folder, t) != 0)
            named[0] = '\0';
        else if ((n = descriptor_named(named)) != -1) {
            found = n >= 0 ? take_descriptor(p, n) : take_through(p, at, t);
            break;
        }
        named[base_at(named)] = '\0';
        const size_t base = base_at(t);
        const int next = open_folder(at, t, base);
        if (next < 0) {
            /* A folder that is not there leads nowhere, a loop too; one
             * that is, unseen, is not known to hold no stream. But with no
             * folder of descriptors to resolve it by (/proc hidden), a
             * number in a folder that is not there may be a descriptor
             * that only the system could tell. */
            const int err = errno;
            if (err == ENOENT && fd_number(t + base, strlen(t + base)) >= 0 &&
                !descriptors_reachable())
                found = AT_UNTOLD;
            else
                found = err == ENOENT || err == ENOTDIR || err == ELOOP
                            ? AT_FILE
                            : AT_REFUSED;
            break;
        }
        if (at != p->dir)
            close(at);
        at = next;
        name = t + base;
        if (*name == '\0') { /* a folder */
            found = AT_FILE;
            break;
        }
    }
    if (found == AT_STREAM && at != p->dir) {
        close(p->dir);
        p->dir = at;
    } else if (at != p->dir) {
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
old_file(const struct place *p, const struct stat *st)
{
    struct stat d;
    if (!protected_in(p->dir, st))
        return AT_FILE;
    /* Replacing it takes the folder's owner, or the privilege. */
    const uid_t me = geteuid();
    return fstatat(p->dir, ".", &d, 0) == 0 && (me == 0 || me == d.st_uid)
               ? AT_FILE
               : AT_REFUSED;
}

/*
 * Finds what stands at path, without changing it or opening it, and fills
 * p to write there. Returns the situation; what it cannot tell, it takes
 * for what no output may go to.
 */
static enum situation
find(struct place *p, const char *path)
{
    const size_t base = base_at(path);
    int n = descriptor_named(path);
    struct stat st;
    if (n >= 0)
        return take_descriptor(p, n);
    if (n == -2) {
        p->dir = AT_FDCWD;
        return take_through(p, AT_FDCWD, path);
    }
    p->name = path + base;
    if (*p->name == '\0' || (p->dir = open_folder(AT_FDCWD, path, base)) < 0)
        return AT_REFUSED;
    if ((n = descriptor_in(p->dir, p->name)) != -1)
        return n >= 0 ? take_descriptor(p, n) : AT_REFUSED;
    if (fstatat(p->dir, p->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? AT_NOTHING : AT_REFUSED;
    identify(&st, &p->found);
    p->links = st.st_nlink;
    if (S_ISREG(st.st_mode))
        return old_file(p, &st);
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return take_node(p, p->dir, p->name, &st);
    if (S_ISLNK(st.st_mode))
        return follow(p, path);
    return AT_REFUSED;
}

/*
 * Finds what stands at path, to be replaced or written once the inputs are
 * loaded, and fills *f. Returns the place, or NULL if there is no memory.
 */
struct place *
sys_find(const char *path, struct found *f)
{
    struct place *p = static_cast<struct place *>(malloc(sizeof *p));
    struct stat st;
    if (p == NULL)
        return NULL;
    p->dir = -1;
    p->path = path;
    p->name = path;
    p->links = 0;
    p->through = 0;
    p->descriptor = -1;
    p->seen = 0;
    p->written = NONE;
    p->fd = -1;
    p->held = 0;
    ignore_size_limit();
    p->at = find(p, path);
    if (!p->seen && fstatat(AT_FDCWD, path, &st, 0) == 0) {
        p->seen = 1;
        p->seen_dev = st.st_dev;
        p->seen_ino = st.st_ino;
    }
    f->at = p->at;
    f->name = p->name;
    f->one_name = p->links == 1;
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
    struct stat st;
    return p->seen && fstatat(AT_FDCWD, path, &st, 0) == 0 &&
           st.st_dev == p->seen_dev && st.st_ino == p->seen_ino;
}

/* ---- The file written. ---- */

/*
 * Makes a stream that writes into the file open on fd, through a copy of
 * its descriptor; unbuffered if asked, so that a failure or a fatal signal
 * can empty the file with nothing left to flush. Returns it, or NULL.
 */
static FILE *
stream_of(int fd, int unbuffered)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *fp = copy >= 0 ? fdopen(copy, "wb") : NULL;
    if (fp == NULL && copy >= 0)
        close(copy);
    if (fp != NULL && unbuffered)
        setvbuf(fp, NULL, _IONBF, 0);
    return fp;
}

/* Holds the file written, kind on fd, written through *fp. Returns DONE,
 * or FAILED where no stream could be made. */
static enum outcome
hold_file(struct place *p, enum written kind, int fd, FILE **fp)
{
    *fp = stream_of(fd, kind == OLD_FILE);
    p->written = kind;
    p->fd = fd;
    return *fp != NULL ? DONE : FAILED;
}

/*
 * Notes that the old file open on fd was changed by this run, so that it
 * is still known as the one found, for its removal after a failure.
 */
static void
note_changed(struct place *p, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == p->found.dev &&
        st.st_ino == p->found.ino)
        identify(&st, &p->found);
}

enum outcome
sys_make_unnamed(struct place *p, FILE **fp)
{
    const int fd = create_unnamed(p->dir);
    if (fd < 0)
        return making_failure(errno);
    const enum outcome made = hold_file(p, NEW_FILE, fd, fp);
    if (made != DONE)
        sys_close(p);
    return made;
}

enum outcome
sys_make_named(struct place *p, const char *name, FILE **fp)
{
    struct undo u = {p->dir, {0}, -1, -1, -1, 0, p->name};
    const size_t len = strlen(name);
    if (len >= sizeof u.name)
        return CANNOT_MAKE;
    memcpy(u.name, name, len + 1);
    /* Made and noted for a signal to remove, with nothing between. */
    struct mask before;
    hold_signals(&before);
    const int fd =
        openat(p->dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int err = errno;
    if (fd >= 0) {
        u.file = fd;
        set_undo(&u, 0);
    }
    release_signals(&before);
    if (fd < 0)
        return making_failure(err);
    const enum outcome made = hold_file(p, NEW_FILE, fd, fp);
    if (made != DONE) {
        sys_abandon(p);
        sys_close(p);
    }
    return made;
}

/*
 * Opens the old file for rewriting in place, as long as it is the regular
 * file found at the output path, reached through no link, that others may
 * write into; then empties it. A fatal signal empties it from then on.
 */
enum outcome
sys_open_old(struct place *p, FILE **fp)
{
    struct stat st;
    const int fd =
        openat(p->dir, p->name,
               O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return CANNOT_MAKE;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != p->found.dev || st.st_ino != p->found.ino ||
        protected_in(p->dir, &st)) {
        close(fd);
        return CANNOT_MAKE;
    }
    if (hold_file(p, OLD_FILE, fd, fp) != DONE) {
        sys_close(p);
        return CANNOT_MAKE;
    }
    const struct undo u = {-1, {0}, -1, fd, -1, 0, NULL};
    set_undo(&u, 0);
    const int emptied = ftruncate(fd, 0);
    note_changed(p, fd);
    if (emptied != 0) {
        fclose(*fp);
        sys_close(p);
        return CANNOT_MAKE;
    }
    return DONE;
}

/*
 * Opens the device or FIFO that find found, for writing, as long as it is
 * still the very one, of the kind found; a FIFO waits for its reader here.
 * Returns its descriptor, or -1.
 */
static int
open_node(const struct place *p)
{
    const int flags =
        O_WRONLY | O_NOCTTY | O_CLOEXEC | (p->through ? 0 : O_NOFOLLOW);
    struct stat st;
    /* A device that would wait for a carrier is opened without waiting. */
    int fd = openat(p->dir, p->name, flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO) /* a FIFO without a reader, or a device
                                     that refuses so */
        fd = openat(p->dir, p->name, flags);
    if (fd < 0)
        return -1;
    const int now = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !writable_kind(&st) ||
        (st.st_mode & S_IFMT) != p->found.kind || st.st_dev != p->found.dev ||
        st.st_ino != p->found.ino || now < 0 ||
        fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Opens the caller's descriptor for the output, through a copy, and has it
 * block, and write through the cache (O_DIRECT takes only whole aligned
 * blocks), while the container is written: a fatal signal, or sys_close,
 * gives those flags back. Returns the copy, or -1.
 */
static int
open_descriptor(struct place *p)
{
    const int flags = fcntl(p->descriptor, F_GETFL);
    const int fd = flags < 0 ? -1 : fcntl(p->descriptor, F_DUPFD_CLOEXEC, 0);
    const int taken = flags & (O_NONBLOCK | direct_io);
    if (fd < 0 || taken == 0)
        return fd;
    /* The flags are the caller's as much as the command's. */
    const struct undo u = {-1, {0}, -1, -1, p->descriptor, taken, NULL};
    set_undo(&u, 0);
    if (fcntl(fd, F_SETFL, flags & ~taken) != 0) {
        undo_now();
        clear_undo();
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Opens the stream, device or descriptor found at the output path: where
 * it stands, a regular file behind it from its start, as by a shell's >
 * redirection, *file set and a fatal signal emptying it from then on.
 */
enum outcome
sys_open_stream(struct place *p, FILE **fp, int *file)
{
    struct stat st;
    const int fd = p->descriptor >= 0 ? open_descriptor(p) : open_node(p);
    p->fd = fd;
    if (fd < 0 || fstat(fd, &st) != 0) {
        sys_close(p);
        return CANNOT_MAKE;
    }
    *file = S_ISREG(st.st_mode);
    if (hold_file(p, *file ? OLD_FILE : STREAM, fd, fp) != DONE) {
        sys_close(p);
        return CANNOT_MAKE;
    }
    if (*file) {
        struct undo u = undo;
        u.empty = fd;
        set_undo(&u, 0);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
            fclose(*fp);
            sys_close(p);
            return CANNOT_MAKE;
        }
    }
    return DONE;
}

/* Tells what the stream call that has just failed met. */
enum outcome
sys_stream_failure(void)
{
    return failure(errno);
}

enum outcome
sys_flush(struct place *p)
{
    return flush_to_disk(p->fd) == 0 ? DONE : failure(errno);
}

/*
 * Names the new file made without a name: at the output's own name if name
 * is NULL; else as name beside it, every signal held from then until it is
 * put in place or abandoned, and noted for removal.
 */
enum outcome
sys_link(struct place *p, const char *name)
{
    struct undo u = {p->dir, {0}, p->fd, -1, -1, 0, p->name};
    if (name == NULL) {
        if (name_unnamed(p->fd, p->dir, p->name, p->name) == 0)
            return DONE;
    } else {
        const size_t len = strlen(name);
        if (len >= sizeof u.name)
            return CANNOT_MAKE;
        memcpy(u.name, name, len + 1);
        hold_signals(&p->before);
        if (name_unnamed(p->fd, p->dir, name, p->name) == 0) {
            p->held = 1;
            set_undo(&u, 1);
            return DONE;
        }
        const int err = errno;
        release_signals(&p->before);
        errno = err;
    }
    /* A link refused: a file system without them, a /proc that is not
     * the system's (ENOENT), or gone. */
    return errno == ENOENT || errno == EXDEV || errno == EMLINK
               ? CANNOT_MAKE
               : making_failure(errno);
}

/* Lets go of the signals held since sys_link, if any. */
static void
let_go(struct place *p)
{
    if (p->held) {
        p->held = 0;
        release_signals(&p->before);
    }
}

/* Renames the new file name over the output; forgets it once it is in
 * place. */
enum outcome
sys_replace(struct place *p, const char *name)
{
    struct mask before;
    hold_signals(&before);
    const int rc = renameat(p->dir, name, p->dir, p->name);
    const int err = errno;
    if (rc == 0)
        clear_undo();
    release_signals(&before);
    if (rc == 0) {
        let_go(p);
        return DONE;
    }
    return err == EBUSY || err == EXDEV || err == EPERM || err == EACCES
               ? REFUSED
               : failure(err);
}

/*
 * Tells whether the output path, by its name, still leads to the folder
 * held, where the file written now stands: DONE; or FAILED where that
 * folder was moved away meanwhile (renamed, a link on the way changed),
 * the new file then noted for sys_abandon to remove from there.
 */
enum outcome
sys_at_path(struct place *p)
{
    struct stat held, named;
    const size_t base = base_at(p->path);
    const size_t len = strlen(p->name);
    if (base == 0) /* the working folder, wherever it has gone */
        return DONE;
    const int dir = open_folder(AT_FDCWD, p->path, base);
    const int same = dir >= 0 && fstat(dir, &named) == 0 &&
                     fstat(p->dir, &held) == 0 && named.st_dev == held.st_dev &&
                     named.st_ino == held.st_ino;
    if (dir >= 0)
        close(dir);
    if (same)
        return DONE;
    if (p->written == NEW_FILE && len < name_room) {
        struct undo u = {p->dir, {0}, p->fd, -1, -1, 0, p->name};
        memcpy(u.name, p->name, len + 1);
        set_undo(&u, 0);
    }
    return FAILED;
}

/* Undoes what the file being written has done, as a fatal signal would. */
void
sys_abandon(struct place *p)
{
    struct mask before;
    hold_signals(&before); /* nothing set aside may be left */
    undo_now();
    release_signals(&before);
    if (p->written == OLD_FILE)
        note_changed(p, p->fd);
    struct undo u = undo;
    u.dir = -1;
    u.empty = -1;
    set_undo(&u, 1);
    let_go(p);
}

/* Lets go of the file written, and gives a descriptor back its flag. */
void
sys_close(struct place *p)
{
    if (p->fd >= 0) {
        if (p->written == OLD_FILE)
            note_changed(p, p->fd);
        close(p->fd);
    }
    if (undo.flagged >= 0)
        give_back_flags(undo.flagged, undo.flags);
    clear_undo();
    let_go(p);
    p->fd = -1;
    p->written = NONE;
}

/* Ends the place's life, leaving the path as it stands. */
void
sys_release(struct place *p)
{
    if (p->dir >= 0)
        close(p->dir);
    free(p);
}

/*
 * Removes the file or link found at the output path, if it is still the
 * very one found, unchanged: never another run's newer file.
 */
void
sys_remove_found(struct place *p)
{
    struct mask before;
    hold_signals(&before); /* nothing set aside may be left */
    remove_if(p->dir, p->name, p->name, &p->found);
    release_signals(&before);
}
