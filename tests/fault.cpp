// Faults for the command's tests, where nothing real reaches the path: an
// LD_PRELOAD library (Linux) that stands between the command and the C
// library. Set in the command's environment:
//
//   QUORREL_FAULT=RULE[,RULE...]   RULE is CALL:N[-M]:WHAT. Calls N to M of
//       CALL (counted from 1; M may be *, for every later call) do WHAT:
//       an errno name (EIO, ENOSPC, EEXIST, EPERM, EACCES, EINVAL, EBUSY,
//       EXDEV, EDQUOT, EOPNOTSUPP, ENOENT) makes the call fail with it; a
//       signal name (SIGTERM, SIGINT, SIGHUP, ..., SIGKILL, SIGRTMIN, SIGRTMAX)
//       raises that signal just before the call is made, and after-SIGNAL just
//       after it returns (openat_excl only); PASS (fread only) reports
//       every item read and touches no memory, as a huge input read. CALL is
//       one of fwrite, fflush, fclose, fdatasync, renameat, openat_excl
//       (exclusive creates only), openat_tmpfile (unnamed files only),
//       linkat, fread, fseeko, stat (fstatat of a path from the working
//       folder, following links, as stat does). fclose fails after it has
//       closed the stream, as a close that loses data does.
//   QUORREL_FAULT_LOG=FILE   appends a line per call of openat_excl,
//       openat_tmpfile, linkat, fdatasync, renameat and unlinkat, with the
//       names they were given.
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
    CALLS
};
const char *const call_names[CALLS] = {
    "fwrite", "fflush", "fclose", "fdatasync",      "renameat", "openat_excl",
    "fread",  "fseeko", "stat",   "openat_tmpfile", "linkat"};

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
    } names[] = {{"EIO", EIO, 0},         {"ENOSPC", ENOSPC, 0},
                 {"EEXIST", EEXIST, 0},   {"EPERM", EPERM, 0},
                 {"EACCES", EACCES, 0},   {"EINVAL", EINVAL, 0},
                 {"EBUSY", EBUSY, 0},     {"EXDEV", EXDEV, 0},
                 {"EDQUOT", EDQUOT, 0},   {"EOPNOTSUPP", EOPNOTSUPP, 0},
                 {"ENOENT", ENOENT, 0},   {"SIGTERM", 0, SIGTERM},
                 {"SIGINT", 0, SIGINT},   {"SIGHUP", 0, SIGHUP},
                 {"SIGQUIT", 0, SIGQUIT}, {"SIGPIPE", 0, SIGPIPE},
                 {"SIGUSR1", 0, SIGUSR1}, {"SIGWINCH", 0, SIGWINCH},
                 {"SIGKILL", 0, SIGKILL}, {"PASS", pass, 0}};
    for (const auto &n : names)
        if (strcmp(s, n.name) == 0) {
            *err = n.err;
            *sig = n.sig;
            return 0;
        }
    // The real-time signals' numbers are the C library's to tell.
    *err = 0;
    *sig = strcmp(s, "SIGRTMIN") == 0   ? SIGRTMIN
           : strcmp(s, "SIGRTMAX") == 0 ? SIGRTMAX
                                        : 0;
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

// Counts a call of c; raises the signal a rule gives for it, and returns
// the errno the call is to fail with, pass, or 0.
int
fault(Call c)
{
    read_rules();
    const long n = ++counts[c];
    int err = 0;
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if (r.call != c || n < r.from || (r.to >= 0 && n > r.to) || r.after)
            continue;
        if (r.sig != 0)
            raise(r.sig);
        if (r.err != 0)
            err = r.err;
    }
    return err;
}

// Raises the signals that rules give for just after the call of c that
// fault(c) last counted.
void
fault_after(Call c)
{
    const long n = counts[c];
    for (int i = 0; i < nrules; i++) {
        const Rule &r = rules[i];
        if (r.call == c && r.after && n >= r.from && (r.to < 0 || n <= r.to))
            raise(r.sig);
    }
}

void
note(const char *what, const char *a, const char *b)
{
    const char *log = getenv("QUORREL_FAULT_LOG");
    if (log == NULL)
        return;
    const int saved = errno;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[8300];
        const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a,
                               b != NULL ? " " : "", b != NULL ? b : "");
        if (n > 0 && write(fd, line, size_t(n)) < 0) {
            // a lost line shows as a failed test
        }
        close(fd);
    }
    errno = saved;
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
        if (err == pass)
            return n;
        errno = err;
        return 0;
    }
    return real(p, size, n, fp);
}

// Under 64-bit offsets the headers make these fseeko64 and fstatat64, the
// names the command calls.
int
fseeko(FILE *fp, off_t off, int whence)
{
    static auto real = next<int (*)(FILE *, off_t, int)>("fseeko64");
    if (const int err = fault(FSEEKO)) {
        errno = err;
        return -1;
    }
    return real(fp, off, whence);
}

int
fstatat(int dir, const char *path, struct stat *st, int flags) noexcept
{
    static auto real =
        next<int (*)(int, const char *, struct stat *, int)>("fstatat64");
    if (dir == AT_FDCWD && flags == 0)
        if (const int err = fault(STAT)) {
            errno = err;
            return -1;
        }
    return real(dir, path, st, flags);
}

size_t
fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
    static auto real =
        next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (const int err = fault(FWRITE)) {
        errno = err;
        return 0;
    }
    return real(p, size, n, fp);
}

int
fflush(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fflush");
    if (const int err = fault(FFLUSH)) {
        errno = err;
        return EOF;
    }
    return real(fp);
}

int
fclose(FILE *fp)
{
    static auto real = next<int (*)(FILE *)>("fclose");
    const int err = fault(FCLOSE);
    const int rc = real(fp);
    if (err != 0) {
        errno = err;
        return EOF;
    }
    return rc;
}

int
fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    note("fdatasync", "", NULL);
    if (const int err = fault(FDATASYNC)) {
        errno = err;
        return -1;
    }
    return real(fd);
}

int
renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static auto real =
        next<int (*)(int, const char *, int, const char *)>("renameat");
    note("renameat", from, to);
    if (const int err = fault(RENAMEAT)) {
        errno = err;
        return -1;
    }
    return real(from_dir, from, to_dir, to);
}

int
unlinkat(int dir, const char *name, int flags)
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    note("unlinkat", name, NULL);
    return real(dir, name, flags);
}

int
openat(int dir, const char *name, int flags, ...)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    if ((flags & O_CREAT) || tmpfile) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (tmpfile) {
        note("openat_tmpfile", name, NULL);
        if (const int err = fault(OPENAT_TMPFILE)) {
            errno = err;
            return -1;
        }
        return real(dir, name, flags, mode);
    }
    if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
        return real(dir, name, flags, mode);
    note("openat_excl", name, NULL);
    if (const int err = fault(OPENAT_EXCL)) {
        errno = err;
        return -1;
    }
    const int fd = real(dir, name, flags, mode);
    const int saved = errno;
    fault_after(OPENAT_EXCL);
    errno = saved;
    return fd;
}

int
linkat(int from_dir, const char *from, int to_dir, const char *to,
       int flags) noexcept
{
    static auto real =
        next<int (*)(int, const char *, int, const char *, int)>("linkat");
    note("linkat", from, to);
    if (const int err = fault(LINKAT)) {
        errno = err;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

int
clock_gettime(clockid_t clock, struct timespec *ts)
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
