// Faults for the command's tests, where nothing real reaches the path: an
// LD_PRELOAD library (Linux) that stands between the command and the C
// library, in every call the command makes that can fail. Set in the
// command's environment:
//
//   QUORREL_FAULT=RULE[,RULE...]   RULE is CALL:N[-M]:WHAT. Calls N to M of
//       CALL (counted from 1; M may be *, for every later call) do WHAT:
//       an errno name (EIO, ENOSPC, EEXIST, EPERM, EACCES, ...; see
//       name_to_number) makes the call fail with it; a signal name
//       (SIGTERM, SIGINT, ..., SIGKILL, SIGRTMIN, SIGRTMAX) or number (SIG34)
//       raises that signal just before the call is made, and after-SIGNAL
//       just after it returns (openat_excl only); PAUSE stops just before
//       the call until the test has acted (see QUORREL_FAULT_PAUSE); PASS
//       (fread only) reports every item read and touches no memory, as a
//       huge input read. CALL is one of the calls below, or any: every call
//       below counted in the order made, whatever its name.
//         fwrite fflush fclose fread fseeko ftello fdopen setvbuf
//         vfprintf          the streams (vfprintf: the messages)
//         openat_excl       openat creating exclusively
//         openat_tmpfile    openat making an unnamed file
//         openat            any other openat
//         stat              fstatat of a path from the working folder,
//                           following links, as stat does
//         fstatat fstat fstatfs statfs readlinkat linkat unlinkat renameat
//         close fdatasync fsync fcntl ftruncate lseek sigaction sigprocmask
//         syscall           the system called by its number
//         malloc            the command's own, not the C library's
//       fclose fails after it has closed the stream, as a close that loses
//       data does.
//   QUORREL_FAULT_LOG=FILE   appends a line per call of openat_excl,
//       openat_tmpfile, linkat, fdatasync, renameat and unlinkat, with the
//       names they were given.
//   QUORREL_FAULT_TRACE=FILE   appends a line for every call above, in the
//       order made: CALL as named above, what it was given (a folder's
//       descriptor as "cwd" or its number, names, flags, sizes), "=>" and
//       what it returned, and " failed" where it failed, by a rule or not.
//   QUORREL_FAULT_PAUSE=FOLDER   where PAUSE meets a call: one byte is
//       written into the FIFO FOLDER/paused, then one read from the FIFO
//       FOLDER/resume, and the call is made.
//   QUORREL_FAULT_CLOCK=SECONDS   the real-time clock stands still there,
//       so that names drawn from it can be foreseen.

// It defines fread and friends itself: no fortified inline versions of them.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace
{

enum Call {
    FWRITE,
    FFLUSH,
    FCLOSE,
    FDATASYNC,
    RENAMEAT,
    OPENAT_EXCL,
    FREAD,
    FSEEKO,
    STAT,
    OPENAT_TMPFILE,
    LINKAT,
    OPENAT,
    FSTATAT,
    FSTAT,
    FSTATFS,
    READLINKAT,
    UNLINKAT,
    CLOSE,
    FSYNC,
    FCNTL,
    FTRUNCATE,
    LSEEK,
    FDOPEN,
    FTELLO,
    SIGACTION,
    SIGPROCMASK,
    STATFS,
    SETVBUF,
    VFPRINTF,
    SYSCALL,
    MALLOC,
    ANY, // every call above, in the order made
    CALLS
};
const char *const call_names[CALLS] = {
    "fwrite",      "fflush",   "fclose",  "fdatasync", "renameat",
    "openat_excl", "fread",    "fseeko",  "stat",      "openat_tmpfile",
    "linkat",      "openat",   "fstatat", "fstat",     "fstatfs",
    "readlinkat",  "unlinkat", "close",   "fsync",     "fcntl",
    "ftruncate",   "lseek",    "fdopen",  "ftello",    "sigaction",
    "sigprocmask", "statfs",   "setvbuf", "vfprintf",  "syscall",
    "malloc",      "any"};

// WHAT for a call that reports success without doing anything, and for one
// that waits for the test first.
const int pass = -1;
const int pause_here = -2;

struct Rule {
    int call;
    long from, to;
    int err;    // an errno value, pass, pause_here, or 0
    int sig;    // a signal number, or 0
    bool after; // the signal is raised once the call has returned
};

Rule rules[16];
int nrules = -1; // -1 until the environment is read
long counts[CALLS];

// The system's own entry, for this library's calls: its own syscall is the
// one it stands in for.
long (*raw)(long, ...);

__attribute__((constructor)) void
find_raw()
{
    raw = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
}

// The errors and signals a rule may name.
const struct {
    const char *name;
    int err, sig;
} names[] = {
    {"EIO", EIO, 0},
    {"ENOSPC", ENOSPC, 0},
    {"EEXIST", EEXIST, 0},
    {"EPERM", EPERM, 0},
    {"EACCES", EACCES, 0},
    {"EINVAL", EINVAL, 0},
    {"EBUSY", EBUSY, 0},
    {"EXDEV", EXDEV, 0},
    {"EDQUOT", EDQUOT, 0},
    {"EOPNOTSUPP", EOPNOTSUPP, 0},
    {"ENOENT", ENOENT, 0},
    {"EINTR", EINTR, 0},
    {"ENAMETOOLONG", ENAMETOOLONG, 0},
    {"EMFILE", EMFILE, 0},
    {"ENOMEM", ENOMEM, 0},
    {"EROFS", EROFS, 0},
    {"EFBIG", EFBIG, 0},
    {"EPIPE", EPIPE, 0},
    {"EAGAIN", EAGAIN, 0},
    {"ELOOP", ELOOP, 0},
    {"ENOTDIR", ENOTDIR, 0},
    {"ENXIO", ENXIO, 0},
    {"ESPIPE", ESPIPE, 0},
    {"EOVERFLOW", EOVERFLOW, 0},
    {"EBADF", EBADF, 0},
    {"EFAULT", EFAULT, 0},
    {"SIGTERM", 0, SIGTERM},
    {"SIGINT", 0, SIGINT},
    {"SIGHUP", 0, SIGHUP},
    {"SIGQUIT", 0, SIGQUIT},
    {"SIGPIPE", 0, SIGPIPE},
    {"SIGUSR1", 0, SIGUSR1},
    {"SIGWINCH", 0, SIGWINCH},
    {"SIGKILL", 0, SIGKILL},
    {"PASS", pass, 0},
    {"PAUSE", pause_here, 0},
};

// The name of the error err, as a rule names it, or its number.
const char *
error_name(int err, char *room, size_t size)
{
    for (const auto &n : names)
        if (n.err == err && n.sig == 0 && err > 0)
            return n.name;
    snprintf(room, size, "E%d", err);
    return room;
}

int
name_to_number(const char *s, int *err, int *sig)
{
    for (const auto &n : names)
        if (strcmp(s, n.name) == 0) {
            *err = n.err;
            *sig = n.sig;
            return 0;
        }
    // The real-time signals' numbers are the C library's to tell; any
    // signal may be given by its number.
    *err = 0;
    char *end;
    *sig = strcmp(s, "SIGRTMIN") == 0   ? SIGRTMIN
           : strcmp(s, "SIGRTMAX") == 0 ? SIGRTMAX
           : strncmp(s, "SIG", 3) == 0 && s[3] >= '1' && s[3] <= '9'
               ? static_cast<int>(strtol(s + 3, &end, 10))
               : 0;
    if (*sig > 0 && strncmp(s, "SIGRT", 5) != 0 && *end != '\0')
        *sig = 0;
    return *sig != 0 ? 0 : -1;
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
            sscanf(r, "%31[^:]:%31[^:]:%31s", call, range, what) != 3)
            abort();
        rule.after = strncmp(what, "after-", 6) == 0;
        if (name_to_number(what + (rule.after ? 6 : 0), &rule.err, &rule.sig) !=
                0 ||
            (rule.after && rule.sig == 0))
            abort();
        rule.call = -1;
        for (int c = 0; c < CALLS; c++)
            if (strcmp(call, call_names[c]) == 0)
                rule.call = c;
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

// Opens the file that the environment variable var names, with flags,
// through the system alone: the calls this library stands in for are not
// to see it, and a signal handler of the command's may be running. Returns
// the descriptor, or -1.
long
open_named(const char *var, const char *leaf, int flags)
{
    const char *path = getenv(var);
    char full[4200];
    if (path == NULL || *path == '\0')
        return -1;
    if (leaf != NULL) {
        snprintf(full, sizeof full, "%s/%s", path, leaf);
        path = full;
    }
    return raw(SYS_openat, AT_FDCWD, path, flags, 0644);
}

// Appends line, of n bytes, to the file that var names: opened once and
// kept, far from the numbers the command's own files take, where var is
// the trace, written at every call.
void
append(const char *var, const char *line, size_t n)
{
    static long trace = -2;
    const bool tracing = strcmp(var, "QUORREL_FAULT_TRACE") == 0;
    const int saved = errno;
    long fd = tracing ? trace : -2;
    if (fd == -2) {
        fd = open_named(var, NULL, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
        const long high =
            tracing && fd >= 0 ? raw(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900) : -1;
        if (high >= 0) {
            raw(SYS_close, fd);
            fd = trace = high;
        }
    }
    if (fd >= 0) {
        if (raw(SYS_write, fd, line, n) < 0) {
            // a lost line shows as a failed test
        }
        if (fd != trace)
            raw(SYS_close, fd);
    }
    errno = saved;
}

// Stops until the test has acted: one byte into FOLDER/paused, where it
// waits, then one out of FOLDER/resume, which it writes once done.
void
wait_for_the_test()
{
    const int saved = errno;
    char byte = 'p';
    long fd = open_named("QUORREL_FAULT_PAUSE", "paused", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (raw(SYS_write, fd, &byte, 1) != 1) {
            // the test sees no pause, and fails
        }
        raw(SYS_close, fd);
    }
    fd = open_named("QUORREL_FAULT_PAUSE", "resume", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (raw(SYS_read, fd, &byte, 1) != 1) {
            // the test has gone: go on all the same
        }
        raw(SYS_close, fd);
    }
    errno = saved;
}

// Returns whether rule r, for call c, applies to the call numbered n.
bool
applies(const Rule &r, int c, long n)
{
    return r.call == c && n >= r.from && (r.to < 0 || n <= r.to);
}

// Sends sig to this thread, as raise does, but through the system alone:
// the C library refuses to raise the two signals it keeps for itself (32
// and 33), which another process may send all the same.
void
send(int sig)
{
    raw(SYS_tgkill, getpid(), raw(SYS_gettid), sig);
}

// Counts a call of c, under its own name and as one of any; pauses or
// raises the signal a rule gives for it, and returns the errno the call is
// to fail with, pass, or 0.
int
fault(Call c)
{
    read_rules();
    const long n = ++counts[c], any = ++counts[ANY];
    int err = 0;
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if ((!applies(r, c, n) && !applies(r, ANY, any)) || r.after)
            continue;
        if (r.err == pause_here)
            wait_for_the_test();
        else if (r.sig != 0)
            send(r.sig);
        else if (r.err != 0)
            err = r.err;
    }
    return err;
}

// What a trace line tells of a call: its name, what it was given, what it
// returned.
struct Line {
    char text[600] = "";
    size_t n = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        const int got = vsnprintf(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
        if (got > 0)
            n = n + size_t(got) < sizeof text ? n + size_t(got)
                                              : sizeof text - 1;
    }
};

// A folder's descriptor as a trace line tells it.
void
add_dir(Line &l, int dir)
{
    if (dir == AT_FDCWD)
        l.add(" cwd");
    else
        l.add(" %d", dir);
}

// The kind of file st describes, as a trace line tells it.
const char *
kind_of(const struct stat *st)
{
    switch (st->st_mode & S_IFMT) {
    case S_IFREG:
        return "file";
    case S_IFDIR:
        return "dir";
    case S_IFLNK:
        return "link";
    case S_IFIFO:
        return "fifo";
    case S_IFCHR:
        return "chr";
    case S_IFSOCK:
        return "sock";
    default:
        return "other";
    }
}

// The descriptor of a stream, or -1 for none.
int
fd_of(FILE *fp)
{
    return fp != NULL ? fileno(fp) : -1;
}

// Traces a call of c, made or failed by a rule, told by l: rc is what it
// returned, failed whether it failed, either way.
void
trace(Call c, Line &l, long rc, bool failed, const struct stat *st = nullptr)
{
    Line line;
    char room[16];
    line.add("%s%s => %ld%s%s%s%s\n", call_names[c], l.text, rc,
             st != nullptr && !failed ? " " : "",
             st != nullptr && !failed ? kind_of(st) : "",
             failed ? " failed " : "",
             failed ? error_name(errno, room, sizeof room) : "");
    append("QUORREL_FAULT_TRACE", line.text, line.n);
}

// Makes a call of c, told by l, which returns failure where it fails, by
// make; or fails it where a rule says so. Traces it, and returns what it
// returned.
template <typename R, typename F>
R
through(Call c, Line &l, R failure, F make, const struct stat *st = nullptr)
{
    if (const int err = fault(c)) {
        errno = err;
        trace(c, l, -1, true);
        return failure;
    }
    errno = 0;
    const R rc = make();
    const int saved = errno;
    trace(c, l, (long)(intptr_t)rc, rc == failure, st);
    errno = saved;
    return rc;
}

// Raises the signals that rules give for just after the call of c that
// fault(c) last counted.
void
fault_after(Call c)
{
    const long n = counts[c];
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if (r.after && applies(r, c, n))
            send(r.sig);
    }
}

void
note(const char *what, const char *a, const char *b)
{
    char line[8300];
    const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a,
                           b != NULL ? " " : "", b != NULL ? b : "");
    if (n > 0)
        append("QUORREL_FAULT_LOG", line,
               size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

template <typename F>
F
next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Under AddressSanitizer the allocator is the sanitizer's, and memory from
// the C library's own would be freed by it: the command's allocations go
// unfaulted there (the sweep, which fails them, runs without it).
#if !defined(__SANITIZE_ADDRESS__)
// Whether the code at address a is the command's own, not a library's:
// the C library allocates for itself through malloc too.
bool
commands_own(const void *a)
{
    static uintptr_t lo = 1, hi = 0;
    if (lo > hi) {
        const auto *ph =
            reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
        const unsigned long n = getauxval(AT_PHNUM);
        uintptr_t base = 0;
        for (unsigned long i = 0; ph != NULL && i < n; i++)
            if (ph[i].p_type == PT_PHDR)
                base = reinterpret_cast<uintptr_t>(ph) - ph[i].p_vaddr;
        lo = 0;
        for (unsigned long i = 0; ph != NULL && i < n; i++)
            if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X)) {
                lo = base + ph[i].p_vaddr;
                hi = lo + ph[i].p_memsz;
            }
    }
    const auto at = reinterpret_cast<uintptr_t>(a);
    return lo <= at && at < hi;
}
#endif

} // namespace

extern "C" {

#if !defined(__SANITIZE_ADDRESS__)
void *__libc_malloc(size_t);

void *
malloc(size_t n)
{
    if (!commands_own(__builtin_return_address(0)))
        return __libc_malloc(n);
    Line l;
    l.add(" %zu", n);
    return through(MALLOC, l, static_cast<void *>(NULL),
                   [&] { return __libc_malloc(n); });
}
#endif

size_t
fread(void *p, size_t size, size_t n, FILE *fp)
{
    static auto real =
        next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    Line l;
    l.add(" %d %zu", fd_of(fp), size * n);
    if (const int err = fault(FREAD)) {
        if (err != pass)
            errno = err;
        trace(FREAD, l, err == pass ? long(n) : 0, err != pass);
        return err == pass ? n : 0;
    }
    const size_t got = real(p, size, n, fp);
    trace(FREAD, l, long(got), got != n);
    return got;
}

// Under 64-bit offsets the headers make these fseeko64, fstatat64 and the
// like, the names the command calls.
int
fseeko(FILE *fp, off_t off, int whence)
{
    static auto real = next<int (*)(FILE *, off_t, int)>("fseeko64");
    Line l;
    l.add(" %d %lld %s", fd_of(fp), (long long)off,
          whence == SEEK_SET   ? "set"
          : whence == SEEK_END ? "end"
                               : "cur");
    return through(FSEEKO, l, -1, [&] { return real(fp, off, whence); });
}

off_t
ftello(FILE *fp)
{
    static auto real = next<off_t (*)(FILE *)>("ftello64");
    Line l;
    l.add(" %d", fd_of(fp));
    return through(FTELLO, l, off_t(-1), [&] { return real(fp); });
}

FILE *
fdopen(int fd, const char *mode) noexcept
{
    static auto real = next<FILE *(*)(int, const char *)>("fdopen");
    Line l;
    l.add(" %d %s", fd, mode);
    return through(FDOPEN, l, static_cast<FILE *>(NULL),
                   [&] { return real(fd, mode); });
}

int
setvbuf(FILE *fp, char *buf, int mode, size_t size) noexcept
{
    static auto real = next<int (*)(FILE *, char *, int, size_t)>("setvbuf");
    Line l;
    l.add(" %d %s", fd_of(fp),
          mode == _IONBF   ? "unbuffered"
          : mode == _IOLBF ? "lines"
                           : "full");
    // It fails with a nonzero return, errno unsaid.
    if (const int err = fault(SETVBUF)) {
        errno = err;
        trace(SETVBUF, l, -1, true);
        return -1;
    }
    const int rc = real(fp, buf, mode, size);
    trace(SETVBUF, l, rc, rc != 0);
    return rc;
}

// The messages: the command's, and a fortified build's.
int
vfprintf(FILE *fp, const char *fmt, va_list ap)
{
    static auto real = next<int (*)(FILE *, const char *, va_list)>("vfprintf");
    Line l;
    l.add(" %d", fd_of(fp));
    return through(VFPRINTF, l, -1, [&] { return real(fp, fmt, ap); });
}

int
__vfprintf_chk(FILE *fp, int flag, const char *fmt, va_list ap)
{
    static auto real =
        next<int (*)(FILE *, int, const char *, va_list)>("__vfprintf_chk");
    Line l;
    l.add(" %d", fd_of(fp));
    return through(VFPRINTF, l, -1, [&] { return real(fp, flag, fmt, ap); });
}

int
fstatat(int dir, const char *path, struct stat *st, int flags) noexcept
{
    static auto real =
        next<int (*)(int, const char *, struct stat *, int)>("fstatat64");
    const bool as_stat = dir == AT_FDCWD && flags == 0;
    Line l;
    if (!as_stat)
        add_dir(l, dir);
    l.add(" %s%s", path, flags & AT_SYMLINK_NOFOLLOW ? " nofollow" : "");
    return through(
        as_stat ? STAT : FSTATAT, l, -1,
        [&] { return real(dir, path, st, flags); }, st);
}

int
fstat(int fd, struct stat *st) noexcept
{
    static auto real = next<int (*)(int, struct stat *)>("fstat64");
    Line l;
    l.add(" %d", fd);
    return through(
        FSTAT, l, -1, [&] { return real(fd, st); }, st);
}

int
fstatfs(int fd, struct statfs *st) noexcept
{
    static auto real = next<int (*)(int, struct statfs *)>("fstatfs64");
    Line l;
    l.add(" %d", fd);
    return through(FSTATFS, l, -1, [&] { return real(fd, st); });
}

int
statfs(const char *path, struct statfs *st) noexcept
{
    static auto real = next<int (*)(const char *, struct statfs *)>("statfs64");
    Line l;
    l.add(" %s", path);
    return through(STATFS, l, -1, [&] { return real(path, st); });
}

ssize_t
readlinkat(int dir, const char *path, char *buf, size_t size) noexcept
{
    static auto real =
        next<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat");
    Line l;
    add_dir(l, dir);
    l.add(" %s", *path != '\0' ? path : "\"\"");
    return through(READLINKAT, l, ssize_t(-1),
                   [&] { return real(dir, path, buf, size); });
}

size_t
fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
    static auto real =
        next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    Line l;
    l.add(" %d %zu", fd_of(fp), size * n);
    if (const int err = fault(FWRITE)) {
        errno = err;
        trace(FWRITE, l, 0, true);
        return 0;
    }
    const size_t put = real(p, size, n, fp);
    trace(FWRITE, l, long(put), put != n);
    return put;
}

int
fflush(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fflush");
    Line l;
    l.add(" %d", fd_of(fp));
    return through(FFLUSH, l, EOF, [&] { return real(fp); });
}

int
fclose(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fclose");
    Line l;
    l.add(" %d", fd_of(fp));
    const int err = fault(FCLOSE);
    const int rc = real(fp);
    if (err != 0)
        errno = err;
    trace(FCLOSE, l, err != 0 ? -1 : rc, err != 0 || rc != 0);
    return err != 0 ? EOF : rc;
}

int
close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    Line l;
    l.add(" %d", fd);
    const int err = fault(CLOSE);
    const int rc = real(fd); // closed all the same, as Linux does
    if (err != 0)
        errno = err;
    trace(CLOSE, l, err != 0 ? -1 : rc, err != 0 || rc != 0);
    return err != 0 ? -1 : rc;
}

int
fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    note("fdatasync", "", NULL);
    Line l;
    l.add(" %d", fd);
    return through(FDATASYNC, l, -1, [&] { return real(fd); });
}

int
fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    Line l;
    l.add(" %d", fd);
    return through(FSYNC, l, -1, [&] { return real(fd); });
}

int
ftruncate(int fd, off_t len) noexcept
{
    static auto real = next<int (*)(int, off_t)>("ftruncate64");
    Line l;
    l.add(" %d %lld", fd, (long long)len);
    return through(FTRUNCATE, l, -1, [&] { return real(fd, len); });
}

off_t
lseek(int fd, off_t off, int whence) noexcept
{
    static auto real = next<off_t (*)(int, off_t, int)>("lseek64");
    Line l;
    l.add(" %d %lld %s", fd, (long long)off,
          whence == SEEK_SET   ? "set"
          : whence == SEEK_END ? "end"
                               : "cur");
    return through(LSEEK, l, off_t(-1), [&] { return real(fd, off, whence); });
}

int
fcntl(int fd, int cmd, ...)
{
    static auto real = next<int (*)(int, int, ...)>("fcntl64");
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Line l;
    l.add(" %d", fd);
    switch (cmd) {
    case F_GETFL:
        l.add(" getfl");
        break;
    case F_SETFL:
        l.add(" setfl%s%s",
              (reinterpret_cast<intptr_t>(arg) & O_NONBLOCK) ? " nonblock"
                                                             : " blocking",
              (reinterpret_cast<intptr_t>(arg) & O_DIRECT) ? " direct" : "");
        break;
    case F_DUPFD_CLOEXEC:
    case F_DUPFD:
        l.add(" dupfd");
        break;
    default:
        l.add(" %d", cmd);
    }
    return through(FCNTL, l, -1, [&] { return real(fd, cmd, arg); });
}

int
sigaction(int sig, const struct sigaction *sa, struct sigaction *old) noexcept
{
    static auto real =
        next<int (*)(int, const struct sigaction *, struct sigaction *)>(
            "sigaction");
    Line l;
    l.add(" %d", sig);
    return through(SIGACTION, l, -1, [&] { return real(sig, sa, old); });
}

int
sigprocmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    static auto real =
        next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask");
    Line l;
    l.add(" %s", how == SIG_BLOCK     ? "block"
                 : how == SIG_UNBLOCK ? "unblock"
                                      : "setmask");
    return through(SIGPROCMASK, l, -1, [&] { return real(how, set, old); });
}

long
syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    Line l;
    if (number == SYS_rt_sigprocmask)
        l.add(" rt_sigprocmask %s", a[0] == SIG_BLOCK     ? "block"
                                    : a[0] == SIG_UNBLOCK ? "unblock"
                                                          : "setmask");
    else
        l.add(" %ld", number);
    // The command calls the system by number only to hold signals, which
    // fails only for a mask it never gives: counted, but never failed.
    fault(SYSCALL);
    // Traced before it is made: a signal that the new mask lets through
    // ends the process as the call returns.
    trace(SYSCALL, l, 0, false);
    return raw(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int
renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept
{
    static auto real =
        next<int (*)(int, const char *, int, const char *)>("renameat");
    note("renameat", from, to);
    Line l;
    add_dir(l, from_dir);
    l.add(" %s", from);
    add_dir(l, to_dir);
    l.add(" %s", to);
    return through(RENAMEAT, l, -1,
                   [&] { return real(from_dir, from, to_dir, to); });
}

int
unlinkat(int dir, const char *name, int flags) noexcept
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    note("unlinkat", name, NULL);
    Line l;
    add_dir(l, dir);
    l.add(" %s", name);
    return through(UNLINKAT, l, -1, [&] { return real(dir, name, flags); });
}

int
openat(int dir, const char *name, int flags, ...)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat64");
    mode_t mode = 0;
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    if ((flags & O_CREAT) || tmpfile) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    Line l;
    add_dir(l, dir);
    const int acc = flags & O_ACCMODE;
    l.add(" %s %s%s%s%s%s%s", name,
          (flags & O_PATH)  ? "path"
          : acc == O_WRONLY ? "wr"
          : acc == O_RDWR   ? "rdwr"
                            : "rd",
          !tmpfile && (flags & O_DIRECTORY) ? ",dir" : "",
          flags & O_NOFOLLOW ? ",nofollow" : "",
          flags & O_NONBLOCK ? ",nonblock" : "", flags & O_EXCL ? ",excl" : "",
          flags & O_TRUNC ? ",trunc" : "");
    auto open_it = [&] { return real(dir, name, flags, mode); };
    if (tmpfile) {
        note("openat_tmpfile", name, NULL);
        return through(OPENAT_TMPFILE, l, -1, open_it);
    }
    if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
        return through(OPENAT, l, -1, open_it);
    note("openat_excl", name, NULL);
    const int fd = through(OPENAT_EXCL, l, -1, open_it);
    const int saved = errno;
    fault_after(OPENAT_EXCL);
    errno = saved;
    return fd;
}

// What a fortified build calls for an openat that neither creates nor makes
// an unnamed file.
int
__openat64_2(int dir, const char *name, int flags)
{
    return openat(dir, name, flags);
}

int
linkat(int from_dir, const char *from, int to_dir, const char *to,
       int flags) noexcept
{
    static auto real =
        next<int (*)(int, const char *, int, const char *, int)>("linkat");
    note("linkat", from, to);
    Line l;
    add_dir(l, from_dir);
    l.add(" %s", from);
    add_dir(l, to_dir);
    l.add(" %s", to);
    return through(LINKAT, l, -1,
                   [&] { return real(from_dir, from, to_dir, to, flags); });
}

int
clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    static auto real =
        next<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    const char *fixed = getenv("QUORREL_FAULT_CLOCK");
    if (fixed == NULL || clock != CLOCK_REALTIME)
        return real(clock, ts);
    ts->tv_sec = static_cast<time_t>(strtoll(fixed, NULL, 10));
    ts->tv_nsec = 0;
    return 0;
}
}
