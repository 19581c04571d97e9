// Faults for the command's tests, where nothing real reaches the path: an
// LD_PRELOAD library (Linux) that stands between the command and the C
// library. Set in the command's environment:
//
//   QUORREL_FAULT=RULE[,RULE...]   RULE is CALL:N[-M]:WHAT. Calls N to M of
//       CALL (counted from 1; M may be *, for every later call) do WHAT:
//       an errno name (EIO, ENOSPC, EEXIST, EPERM, EACCES, ...; see
//       name_to_number) makes the call fail with it; a signal name
//       (SIGTERM, SIGINT, ..., SIGKILL, SIGRTMIN, SIGRTMAX) or number (SIG34)
//       raises that signal just before the call is made, and after-SIGNAL
//       just after it returns (openat_excl only); PASS (fread only) reports
//       every item read and touches no memory, as a huge input read. CALL is
//       one of the calls below, or any: every call below counted in the
//       order made, whatever its name.
//         fwrite fflush fclose fread fseeko ftello fdopen      the streams
//         openat_excl       openat creating exclusively
//         openat_tmpfile    openat making an unnamed file
//         openat            any other openat
//         stat              fstatat of a path from the working folder,
//                           following links, as stat does
//         fstatat fstat fstatfs readlinkat linkat unlinkat renameat close
//         fdatasync fsync fcntl ftruncate lseek sigaction sigprocmask
//       fclose fails after it has closed the stream, as a close that loses
//       data does.
//   QUORREL_FAULT_LOG=FILE   appends a line per call of openat_excl,
//       openat_tmpfile, linkat, fdatasync, renameat and unlinkat, with the
//       names they were given.
//   QUORREL_FAULT_TRACE=FILE   appends the name of every call above, as
//       CALL names it, in the order made, and " failed" after it where a
//       rule made it fail.
//   QUORREL_FAULT_CLOCK=SECONDS   the real-time clock stands still there,
//       so that names drawn from it can be foreseen.

// It defines fread and friends itself: no fortified inline versions of them.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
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
    ANY, // every call above, in the order made
    CALLS
};
const char *const call_names[CALLS] = {
    "fwrite",      "fflush",   "fclose",  "fdatasync", "renameat",
    "openat_excl", "fread",    "fseeko",  "stat",      "openat_tmpfile",
    "linkat",      "openat",   "fstatat", "fstat",     "fstatfs",
    "readlinkat",  "unlinkat", "close",   "fsync",     "fcntl",
    "ftruncate",   "lseek",    "fdopen",  "ftello",    "sigaction",
    "sigprocmask", "any"};

// WHAT for a call that reports success without doing anything.
const int pass = -1;

struct Rule {
    int call;
    long from, to;
    int err;    // an errno value, pass, or 0
    int sig;    // a signal number, or 0
    bool after; // the signal is raised once the call has returned
};

Rule rules[16];
int nrules = -1; // -1 until the environment is read
long counts[CALLS];

int
name_to_number(const char *s, int *err, int *sig)
{
    static const struct {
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
        {"SIGTERM", 0, SIGTERM},
        {"SIGINT", 0, SIGINT},
        {"SIGHUP", 0, SIGHUP},
        {"SIGQUIT", 0, SIGQUIT},
        {"SIGPIPE", 0, SIGPIPE},
        {"SIGUSR1", 0, SIGUSR1},
        {"SIGWINCH", 0, SIGWINCH},
        {"SIGKILL", 0, SIGKILL},
        {"PASS", pass, 0},
    };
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

// Opens the file that the environment variable var names for appending,
// through the system alone: the calls this library stands in for are not
// to see it, and a signal handler of the command's may be running. Returns
// the descriptor, or -1.
long
open_for_appending(const char *var)
{
    const char *path = getenv(var);
    if (path == NULL || *path == '\0')
        return -1;
    return syscall(SYS_openat, AT_FDCWD, path,
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
        fd = open_for_appending(var);
        const long high = tracing && fd >= 0
                              ? syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900)
                              : -1;
        if (high >= 0) {
            syscall(SYS_close, fd);
            fd = trace = high;
        }
    }
    if (fd >= 0) {
        if (syscall(SYS_write, fd, line, n) < 0) {
            // a lost line shows as a failed test
        }
        if (fd != trace)
            syscall(SYS_close, fd);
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
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

// Counts a call of c, under its own name and as one of any; raises the
// signal a rule gives for it, and returns the errno the call is to fail
// with, pass, or 0.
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
        if (r.sig != 0)
            send(r.sig);
        if (r.err != 0)
            err = r.err;
    }
    return err;
}

// Traces a call of c, made or failed by a rule: failed says whether it
// failed, either way.
void
trace(Call c, bool failed)
{
    char line[48];
    const int len = snprintf(line, sizeof line, "%s%s\n", call_names[c],
                             failed ? " failed" : "");
    append("QUORREL_FAULT_TRACE", line, size_t(len));
}

// Makes a call of c, which returns failure where it fails, by make; or
// fails it where a rule says so. Traces it, and returns what it returned.
template <typename R, typename F>
R
through(Call c, R failure, F make)
{
    if (const int err = fault(c)) {
        trace(c, true);
        errno = err;
        return failure;
    }
    const R rc = make();
    trace(c, rc == failure);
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

} // namespace

extern "C" {

size_t
fread(void *p, size_t size, size_t n, FILE *fp)
{
    static auto real =
        next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    if (const int err = fault(FREAD)) {
        trace(FREAD, err != pass);
        if (err == pass)
            return n;
        errno = err;
        return 0;
    }
    const size_t got = real(p, size, n, fp);
    trace(FREAD, got != n);
    return got;
}

// Under 64-bit offsets the headers make these fseeko64, fstatat64 and the
// like, the names the command calls.
int
fseeko(FILE *fp, off_t off, int whence)
{
    static auto real = next<int (*)(FILE *, off_t, int)>("fseeko64");
    return through(FSEEKO, -1, [&] { return real(fp, off, whence); });
}

off_t
ftello(FILE *fp)
{
    static auto real = next<off_t (*)(FILE *)>("ftello64");
    return through(FTELLO, off_t(-1), [&] { return real(fp); });
}

FILE *
fdopen(int fd, const char *mode) noexcept
{
    static auto real = next<FILE *(*)(int, const char *)>("fdopen");
    return through(FDOPEN, static_cast<FILE *>(NULL),
                   [&] { return real(fd, mode); });
}

int
fstatat(int dir, const char *path, struct stat *st, int flags) noexcept
{
    static auto real =
        next<int (*)(int, const char *, struct stat *, int)>("fstatat64");
    return through(dir == AT_FDCWD && flags == 0 ? STAT : FSTATAT, -1,
                   [&] { return real(dir, path, st, flags); });
}

int
fstat(int fd, struct stat *st) noexcept
{
    static auto real = next<int (*)(int, struct stat *)>("fstat64");
    return through(FSTAT, -1, [&] { return real(fd, st); });
}

int
fstatfs(int fd, struct statfs *st) noexcept
{
    static auto real = next<int (*)(int, struct statfs *)>("fstatfs64");
    return through(FSTATFS, -1, [&] { return real(fd, st); });
}

ssize_t
readlinkat(int dir, const char *path, char *buf, size_t size) noexcept
{
    static auto real =
        next<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat");
    return through(READLINKAT, ssize_t(-1),
                   [&] { return real(dir, path, buf, size); });
}

size_t
fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
    static auto real =
        next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (const int err = fault(FWRITE)) {
        trace(FWRITE, true);
        errno = err;
        return 0;
    }
    const size_t put = real(p, size, n, fp);
    trace(FWRITE, put != n);
    return put;
}

int
fflush(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fflush");
    return through(FFLUSH, EOF, [&] { return real(fp); });
}

int
fclose(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fclose");
    const int err = fault(FCLOSE);
    const int rc = real(fp);
    trace(FCLOSE, err != 0 || rc != 0);
    if (err != 0) {
        errno = err;
        return EOF;
    }
    return rc;
}

int
close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    const int err = fault(CLOSE);
    const int rc = real(fd);
    trace(CLOSE, err != 0 || rc != 0);
    if (err != 0) { // closed all the same, as Linux does
        errno = err;
        return -1;
    }
    return rc;
}

int
fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    note("fdatasync", "", NULL);
    return through(FDATASYNC, -1, [&] { return real(fd); });
}

int
fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    return through(FSYNC, -1, [&] { return real(fd); });
}

int
ftruncate(int fd, off_t len) noexcept
{
    static auto real = next<int (*)(int, off_t)>("ftruncate64");
    return through(FTRUNCATE, -1, [&] { return real(fd, len); });
}

off_t
lseek(int fd, off_t off, int whence) noexcept
{
    static auto real = next<off_t (*)(int, off_t, int)>("lseek64");
    return through(LSEEK, off_t(-1), [&] { return real(fd, off, whence); });
}

int
fcntl(int fd, int cmd, ...)
{
    static auto real = next<int (*)(int, int, ...)>("fcntl64");
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return through(FCNTL, -1, [&] { return real(fd, cmd, arg); });
}

int
sigaction(int sig, const struct sigaction *sa, struct sigaction *old) noexcept
{
    static auto real =
        next<int (*)(int, const struct sigaction *, struct sigaction *)>(
            "sigaction");
    return through(SIGACTION, -1, [&] { return real(sig, sa, old); });
}

int
sigprocmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    static auto real =
        next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask");
    return through(SIGPROCMASK, -1, [&] { return real(how, set, old); });
}

int
renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept
{
    static auto real =
        next<int (*)(int, const char *, int, const char *)>("renameat");
    note("renameat", from, to);
    return through(RENAMEAT, -1,
                   [&] { return real(from_dir, from, to_dir, to); });
}

int
unlinkat(int dir, const char *name, int flags) noexcept
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    note("unlinkat", name, NULL);
    return through(UNLINKAT, -1, [&] { return real(dir, name, flags); });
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
    auto open_it = [&] { return real(dir, name, flags, mode); };
    if (tmpfile) {
        note("openat_tmpfile", name, NULL);
        return through(OPENAT_TMPFILE, -1, open_it);
    }
    if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
        return through(OPENAT, -1, open_it);
    note("openat_excl", name, NULL);
    const int fd = through(OPENAT_EXCL, -1, open_it);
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
    return through(LINKAT, -1,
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
