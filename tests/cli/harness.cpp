// The harness's workings (see harness.h): the files and snapshots, the
// inputs and expectations that several areas share, how the command is
// started and waited for, and the one test of the fixture Cli, which
// runs a case of any table.

#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{

// How wine reports a crash of a process it runs ("wine: Unhandled page
// fault on read access to ..., starting debugger...").
const char wine_crash_text[] = "wine: Unhandled ";
// How wine reports that a process lost its server.
const char wine_client_text[] = "wine client error:";

// Where err tells of a fault of wine's own, or npos.
static size_t
wine_fault_at(const std::string &err)
{
    const size_t at = err.find(wine_crash_text);
    return at != std::string::npos ? at : err.find(wine_client_text);
}

std::string
wine_ended(int status, int sig, const std::string &err)
{
    const size_t at = wine_fault_at(err);
    if (at != std::string::npos)
        return err.substr(at, err.find('\n', at) - at);
    // A run that did not end (-2) or was ended by a Unix signal (-1) is no
    // status of wine's.
    if (status < 0 || status == 0 || status == 255 ||
        (sig != 0 && status == 128 + sig) || status == 0x3A)
        return "";
    if (status == event_lost)
        return "the console event never came";
    return "exit status " + std::to_string(status) +
           (err.empty() ? ", nothing printed" : "");
}

const char *
binary()
{
    const char *bin = getenv("QUORREL_BIN");
    return bin != NULL ? bin : QUORREL_DEFAULT_BIN;
}

bool
windows()
{
    const std::string bin = binary();
    return bin.size() >= 4 && bin.compare(bin.size() - 4, 4, ".exe") == 0;
}

bool
unnamed_files()
{
#ifdef QUORREL_POSIX_ONLY
    return false;
#else
    return !windows();
#endif
}

void
PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::string
case_name(const ::testing::TestParamInfo<Case> &p)
{
    return std::string(p.param.name);
}

std::string
slurp(const std::string &path, size_t limit)
{
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == NULL)
        return s;
    char buf[65536];
    size_t n;
    while (s.size() < limit && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

void
put(const std::string &path, const std::string &bytes)
{
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    ASSERT_EQ(fclose(fp), 0);
}

static_assert(sizeof(off_t) >= 8, "fixtures over 2 GiB need 64-bit offsets");

void
sparse(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

std::string
pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xff);
    return s;
}

static std::string
be32(uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

std::string
icns(const std::string &a, const std::string &b)
{
    auto la = static_cast<uint32_t>(a.size());
    auto lb = static_cast<uint32_t>(b.size());
    return "icns" + be32(la + lb + 24) + "ic07" + be32(la + 8) + a + "ic13" +
           be32(lb + 8) + b;
}

std::string
file(const std::string &bytes)
{
    if (bytes.size() <= (1u << 20))
        return "file:" + bytes;
    uint64_t h = 14695981039346656037u; // FNV-1a
    for (char b : bytes)
        h = (h ^ static_cast<unsigned char>(b)) * 1099511628211u;
    return "file of " + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(h);
}

static void
walk(const std::string &dir, const std::string &prefix, Tree &t)
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name, rel = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            if (st.st_size > (64 << 20)) // sparse giants: size alone
                t[rel] = "file of " + std::to_string(st.st_size) + " bytes";
            else
                t[rel] = file(slurp(path));
        } else if (S_ISDIR(st.st_mode)) {
            t[rel] = "dir";
            walk(path, rel + "/", t);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            t[rel] = "link to " + std::string(target, n > 0 ? size_t(n) : 0);
        } else if (S_ISCHR(st.st_mode)) {
            t[rel] = "char device " + std::to_string(major(st.st_rdev)) + ":" +
                     std::to_string(minor(st.st_rdev));
        } else {
            t[rel] = "other";
        }
    }
    closedir(d);
}

Tree
snapshot(const std::string &dir)
{
    Tree t;
    walk(dir, "", t);
    return t;
}

const std::string old_icon = "an older icon";
const std::string png_a = "\x89PNG\r\n\x1a\n" + pattern(300, 1);
const std::string png_b = "\x89PNG\r\n\x1a\n" + pattern(900, 2);

void
two_pngs(Ctx &c)
{
    put("a.png", png_a);
    put("b.png", png_b);
    c.args = {"out.icns", "a.png", "b.png"};
}

void
packed(Ctx &c)
{
    c.status = 0;
    c.after["out.icns"] = file(icns(png_a, png_b));
}

void
unchanged(Ctx &)
{
}

void
no_output(Ctx &c)
{
    c.after.erase("out.icns");
}

void
device(Ctx &c, const char *name, unsigned minor)
{
    if (mknod(name, S_IFCHR | 0666, makedev(1, minor)) != 0) {
        c.skip = "device nodes cannot be made here";
        return;
    }
    int fd = open(name, O_RDWR);
    if (fd < 0)
        c.skip = "device nodes cannot be opened on this file system";
    else
        close(fd);
}

void
icon_at_output(Ctx &c)
{
    c.status = 0;
    c.after[c.args[0]] = file(icns(png_a, png_b));
}

std::vector<std::string>
creates(const Ctx &c)
{
    static const std::string excl = "openat_excl ", link = "linkat ";
    std::vector<std::string> names;
    std::istringstream log(slurp(c.log));
    for (std::string line; std::getline(log, line);)
        if (line.compare(0, excl.size(), excl) == 0)
            names.push_back(line.substr(excl.size()));
        else if (line.compare(0, link.size(), link) == 0)
            names.push_back(line.substr(line.find(' ', link.size()) + 1));
    return names;
}

const std::string named_only = "openat_tmpfile:1-*:EOPNOTSUPP";

void
no_unnamed_file_skips(Ctx &c)
{
    if (!unnamed_files())
        c.skip = "the portable layer names its new file from the start: no "
                 "unnamed file to name";
}

void
failing_write(Ctx &c, const char *fault)
{
    two_pngs(c);
    put("out.icns", old_icon);
    c.fault = fault;
    c.err = "Failed to write out.icns!\n";
}

void
need_proc(Ctx &c)
{
    if (access("/proc/self/fd/1", F_OK) != 0)
        c.skip = "/proc/self/fd is absent here";
}

void
link_to(Ctx &c, const std::string &target)
{
    two_pngs(c);
    need_proc(c);
    ASSERT_EQ(symlink(target.c_str(), "out.icns"), 0);
}

void
fifo_with_reader(Ctx &c, const std::string &path)
{
    two_pngs(c);
    for (size_t slash = 0; (slash = path.find('/', slash)) != path.npos;
         slash++)
        ASSERT_EQ(mkdir(path.substr(0, slash).c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    c.fifo = path;
    c.status = 0;
    c.from_fifo = icns(png_a, png_b);
}

void
icon_in_target(Ctx &c)
{
    c.status = 0;
    c.after["target"] = file(icns(png_a, png_b));
}

bool
sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// In a child about to run the command: makes its standard output a pipe
// (or a socket), and stays behind to copy it into the old standard output,
// then to exit with the command's status. Returns in the command's process.
static void
pipe_output(bool socket)
{
    int p[2];
    if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, p) : pipe(p)) != 0)
        _exit(124);
    const pid_t cmd = fork();
    if (cmd < 0)
        _exit(124);
    if (cmd == 0) {
        if (dup2(p[1], 1) < 0)
            _exit(124);
        close(p[0]);
        close(p[1]);
        return;
    }
    close(p[1]);
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        if (write(1, buf, size_t(n)) != n)
            _exit(125);
    int status;
    if (waitpid(cmd, &status, 0) != cmd)
        _exit(126);
    if (WIFSIGNALED(status)) { // ended the same way, for the case to see
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

std::vector<std::string>
runner()
{
    const char *env = getenv("QUORREL_RUNNER");
    std::istringstream split(env != NULL ? env : QUORREL_DEFAULT_RUNNER);
    std::vector<std::string> words;
    for (std::string w; split >> w;)
        words.push_back(w);
    return words;
}

#ifndef QUORREL_FAULT_LIB
#define QUORREL_FAULT_LIB ""
#endif

std::string
fault_lib()
{
    return windows() || !runner().empty() ? "" : QUORREL_FAULT_LIB;
}

// The Windows build's command with faults linked in, which its build makes
// beside its tests; "" where there is none.
static std::string
fault_bin()
{
    const std::string bin = binary();
    const std::string faulty =
        bin.substr(0, bin.rfind('/') + 1) + "tests/quorrel-faults.exe";
    return windows() && access(faulty.c_str(), X_OK) == 0 ? faulty : "";
}

bool
faults_here()
{
    return !fault_lib().empty() || !fault_bin().empty();
}

bool
private_mounts()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0;
}

bool
mounts_can_be_private()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(private_mounts() ? 0 : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a child about to run the command: hides /proc from it in a mount
// namespace of its own. Returns whether it could.
static bool
hide_proc()
{
    // In a chroot, / may be no mount point; /proc then is one.
    return unshare(CLONE_NEWNS) == 0 &&
           (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 ||
            mount(NULL, "/proc", NULL, MS_REC | MS_PRIVATE, NULL) == 0) &&
           mount("none", "/proc", "tmpfs", 0, NULL) == 0;
}

// In a child about to run the command: lays out /dev as macOS has it, in a
// mount namespace of its own, where /dev/stdout is the relative link fd/1
// and fd the folder of this process's descriptors. Returns whether it
// could.
static bool
macos_dev()
{
    return private_mounts() && mount("none", "/dev", "tmpfs", 0, NULL) == 0 &&
           symlink("/proc/self/fd", "/dev/fd") == 0 &&
           symlink("fd/1", "/dev/stdout") == 0;
}

// In a child about to run the command: puts the folder dev in place of
// /dev, in a mount namespace of its own, with its fd/ this process's
// folder of descriptors if fd_folder. Returns whether it could.
static bool
own_dev(const std::string &dev, bool fd_folder)
{
    const std::string fd = dev + "/fd";
    return private_mounts() &&
           (!fd_folder ||
            mount("/proc/self/fd", fd.c_str(), NULL, MS_BIND, NULL) == 0) &&
           mount(dev.c_str(), "/dev", NULL, MS_BIND | MS_REC, NULL) == 0;
}

// Whether /proc can be hidden from a process started from here.
static bool
proc_can_hide()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(hide_proc() && access("/proc/self", F_OK) != 0 ? 0 : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string
rename_refused(const std::string &err)
{
    return std::string("renameat:") + (windows() ? "1-*:" : "1:") + err;
}

std::string
console_event_asked(const std::string &err)
{
    return err + ".event";
}

pid_t
spawn(const std::string &dir, const Ctx &c, const std::string &out,
      const std::string &err)
{
    std::vector<std::string> words;
    if (!c.shell_after.empty())
        words = {"/bin/sh", "-c",
                 c.shell_first + " && { \"$@\"; rc=$?; " + c.shell_after +
                     "; exit $rc; }",
                 "sh"};
    else if (!c.shell_first.empty())
        words = {"/bin/sh", "-c", c.shell_first + " && exec \"$@\"", "sh"};
    const std::vector<std::string> emulator = runner();
    words.insert(words.end(), emulator.begin(), emulator.end());
    const bool faulty = !c.fault.empty() || !c.log.empty() || !c.trace.empty();
    words.push_back(!c.bin.empty()                   ? c.bin
                    : faulty && !fault_bin().empty() ? fault_bin()
                                                     : binary());
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);

    // Standard input is an empty pipe, a stream that cannot be positioned,
    // unless the case names a file.
    int in[2];
    if (pipe(in) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        int fo = c.out_fd >= 0
                     ? c.out_fd
                     : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fi = c.in_eventfd        ? eventfd(0, 0)
                 : c.in_file.empty() ? in[0]
                                     : open(c.in_file.c_str(), c.in_flags);
        const ssize_t before = static_cast<ssize_t>(c.out_before.size());
        if (fo < 0 || fe < 0 || fi < 0 ||
            write(fo, c.out_before.data(), c.out_before.size()) != before ||
            dup2(fi, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0)
            _exit(120);
        // As a shell leaves them, whatever the test runner set.
        for (int sig = 1; sig <= SIGRTMAX; sig++)
            signal(sig, sig == c.ignored ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        if (c.pending != 0) {
            // Through the system: the C library will not hold the two
            // signals it keeps for itself (32, 33), as a caller may.
            const uint64_t held = uint64_t(1) << (c.pending - 1);
            syscall(SYS_rt_sigprocmask, SIG_BLOCK, &held, NULL, sizeof held);
            syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), c.pending);
        }
        struct rlimit fs = {c.fsize, c.fsize}, as = {c.as, c.as};
        struct rlimit files = {c.nofile, c.nofile}, core = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &fs) != 0 ||
            setrlimit(RLIMIT_CORE, &core) != 0 ||
            setrlimit(RLIMIT_AS, &as) != 0 ||
            (c.nofile != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0))
            _exit(121);
        if (c.fixed_layout && personality(ADDR_NO_RANDOMIZE) < 0)
            _exit(118);
        if (c.as_nobody && (setgroups(0, NULL) != 0 || setgid(nobody) != 0 ||
                            setuid(nobody) != 0))
            _exit(123);
        umask(c.mask);
        if (c.nice != 0 && setpriority(PRIO_PROCESS, 0, c.nice) != 0)
            _exit(117);
        if (c.hide_proc && !hide_proc())
            _exit(119);
        if (c.private_mounts && !private_mounts())
            _exit(119);
        if (c.macos_dev && !macos_dev())
            _exit(119);
        if (!c.dev.empty() && !own_dev(c.dev, c.dev_fd_folder))
            _exit(119);
        if (!c.fault.empty() || !c.log.empty() || !c.clock.empty() ||
            !c.trace.empty()) {
            const std::string lib =
                c.bin.empty() ? fault_lib() : c.bin + ".fault.so";
            setenv("LD_PRELOAD", lib.c_str(), 1);
            setenv("QUORREL_FAULT", c.fault.c_str(), 1);
            setenv("QUORREL_FAULT_LOG", c.log.c_str(), 1);
            setenv("QUORREL_FAULT_TRACE", c.trace.c_str(), 1);
            setenv("QUORREL_FAULT_EVENTS", console_event_asked(err).c_str(), 1);
            setenv("QUORREL_FAULT_PAUSE", c.pause.c_str(), 1);
            if (!c.clock.empty())
                setenv("QUORREL_FAULT_CLOCK", c.clock.c_str(), 1);
            // The sanitizers' runtime need not come first.
            const char *asan = getenv("ASAN_OPTIONS");
            const std::string opts = std::string(asan != NULL ? asan : "") +
                                     ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", opts.c_str(), 1);
        }
        if (c.out_pipe || c.out_socket)
            pipe_output(c.out_socket);
        if (c.out_folder) {
            const int folder = open(".", O_RDONLY | O_DIRECTORY);
            if (folder < 0 || dup2(folder, 1) < 0)
                _exit(124);
        }
        // Only the standard descriptors reach the command, none of those
        // the test runner left open.
        close_range(3, ~0u, 0);
        for (int fd = 0; fd < 3; fd++)
            if (c.closed & (1u << fd))
                close(fd);
        execvp(argv[0], argv.data());
        _exit(122);
    }
    close(in[0]);
    close(in[1]);
    return pid;
}

// Whether process pid sleeps in the kernel function fn, as far as
// /proc/PID/wchan tells.
static bool
sleeps_in(pid_t pid, const char *fn)
{
    return slurp("/proc/" + std::to_string(pid) + "/wchan") == fn;
}

namespace
{

// The test's end of the case's FIFO: opened before the command starts, or
// once it waits in its open for a reader; read as the command writes, or
// never, while the command is struck.
class Reader
{
  public:
    Reader(const std::string &dir, const Ctx &c) : ctx(c)
    {
        if (!c.fifo.empty())
            path = dir + "/" + c.fifo;
        if (!path.empty() && !c.late_reader)
            open_it();
    }
    ~Reader()
    {
        if (fd >= 0)
            close(fd);
    }
    // Called every millisecond, ms of them so far, while pid runs.
    void tend(pid_t pid, int ms)
    {
        if (path.empty())
            return;
        // Where wchan tells nothing, two seconds make the reader late.
        if (fd < 0 && (sleeps_in(pid, "wait_for_partner") ||
                       sleeps_in(pid, "fifo_open") || ms >= 2000)) {
            if (ctx.strike_open == 0)
                open_it();
            else if (!struck)
                kill(pid, ctx.strike_open);
            struck = ctx.strike_open != 0;
        }
        if (ctx.strike == 0) {
            drain();
            return;
        }
        // The command, with far more to write than the pipe holds, is
        // blocked or about to be: either way the signal meets the write.
        int queued = 0;
        if (!struck && fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0 &&
            queued > 0 && queued >= fcntl(fd, F_GETPIPE_SZ) / 2) {
            kill(pid, ctx.strike);
            struck = true;
        }
    }
    // What came through the FIFO, all of it once the command has ended.
    const std::string &got()
    {
        if (ctx.strike == 0)
            drain();
        return bytes;
    }

  private:
    void open_it()
    {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    void drain()
    {
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, size_t(n));
    }
    const Ctx &ctx;
    std::string path, bytes;
    int fd = -1;
    bool struck = false;
};

} // namespace

// The test's end of the fault library's PAUSE (see tests/fault.cpp): the
// FIFO the library says it waits on, opened before the command starts.
static int
pause_point(const Ctx &c)
{
    if (c.pause.empty())
        return -1;
    const std::string paused = c.pause + "/paused",
                      resume = c.pause + "/resume";
    unlink(paused.c_str());
    unlink(resume.c_str());
    if (mkfifo(paused.c_str(), 0666) != 0 || mkfifo(resume.c_str(), 0666) != 0)
        return -1;
    chmod(paused.c_str(), 0666);
    chmod(resume.c_str(), 0666);
    return open(paused.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Once the command waits at its pause: acts, then lets it go on.
static void
pause_met(const Ctx &c, int paused)
{
    char byte;
    if (read(paused, &byte, 1) != 1)
        return;
    if (c.on_pause)
        c.on_pause();
    const int resume =
        open((c.pause + "/resume").c_str(), O_WRONLY | O_CLOEXEC);
    if (resume >= 0) {
        if (write(resume, &byte, 1) != 1) {
            // the command goes on when its end of the FIFO closes
        }
        close(resume);
    }
}

// Milliseconds of the system's monotonic clock.
static long
now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Tells, on standard error, where each thread of a run that did not end
// waits, and when it was sent a console event (sent ms after it started;
// -1 for never): what is left to tell a hang of the command's from one of
// wine's.
static void
tell_threads(pid_t pid, int sent)
{
    const std::string proc = "/proc/" + std::to_string(pid) + "/task";
    fprintf(stderr, "a run that did not end (a console event sent at %d ms):\n",
            sent);
    DIR *d = opendir(proc.c_str());
    for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
        if (e->d_name[0] == '.')
            continue;
        const std::string t = proc + "/" + e->d_name;
        std::string stat = slurp(t + "/stat"), call = slurp(t + "/syscall");
        stat = stat.substr(stat.rfind(')') + 2, 1);
        call = call.substr(0, call.find(' '));
        fprintf(stderr, "  thread %s: state %s, in %s, system call %s\n",
                e->d_name, stat.c_str(), slurp(t + "/wchan").c_str(),
                call.c_str());
    }
    if (d != NULL)
        closedir(d);
}

int
run(const std::string &dir, const Ctx &c, const std::string &out,
    const std::string &err, int *sig, std::string *fifo)
{
    Reader reader(dir, c);
    const std::string event = console_event_asked(err);
    unlink(event.c_str());
    int paused = pause_point(c); // one pause a run
    const pid_t pid = spawn(dir, c, out, err);
    // Woken as soon as it ends, where the system can tell: the sweep runs
    // it thousands of times.
    const int ended =
        pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    int status;
    // A minute, however loaded the machine: longer than any wait of the
    // fault builds', so that a run that ends as they end one ends so here.
    const long started = now_ms();
    int sent = -1;
    for (int ms = 0; pid > 0 && ms < 60000; ms = int(now_ms() - started)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (ended >= 0)
                close(ended);
            if (paused >= 0)
                close(paused);
            if (sig != nullptr)
                *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            if (fifo != nullptr)
                *fifo = reader.got();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        reader.tend(pid, ms);
        // A console's Ctrl+C that the Windows build's fault library asks
        // for comes as wine's server sends one: SIGINT to the process.
        if (windows() && unlink(event.c_str()) == 0) {
            kill(pid, SIGINT);
            sent = ms;
        }
        struct pollfd p[2] = {{ended, POLLIN, 0}, {paused, POLLIN, 0}};
        if (ended < 0 || poll(p, 2, 1) < 0)
            usleep(1000);
        if (paused >= 0 && (p[1].revents & POLLIN)) {
            pause_met(c, paused);
            close(paused);
            paused = -1;
        }
    }
    if (ended >= 0)
        close(ended);
    if (paused >= 0)
        close(paused);
    if (pid > 0) {
        tell_threads(pid, sent);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return -2;
}

// Whether the case's resource limits hold in a process started from here,
// and the command, run as the cases run it, starts under them: user-mode
// QEMU accepts a guest's address-space limit and ignores it, and cannot
// reserve a 32-bit guest's address space under one set on itself.
static bool
limits_hold(const Ctx &c, const std::string &root)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit fs = {c.fsize, c.fsize}, as = {c.as, c.as};
        struct rlimit files = {c.nofile, c.nofile};
        struct rlimit got_fs, got_as;
        const bool held =
            setrlimit(RLIMIT_FSIZE, &fs) == 0 &&
            setrlimit(RLIMIT_AS, &as) == 0 &&
            (c.nofile == 0 || setrlimit(RLIMIT_NOFILE, &files) == 0) &&
            getrlimit(RLIMIT_FSIZE, &got_fs) == 0 &&
            getrlimit(RLIMIT_AS, &got_as) == 0 && got_fs.rlim_cur == c.fsize &&
            got_as.rlim_cur == c.as;
        _exit(held ? 0 : 1);
    }
    int status;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    Ctx usage;
    usage.fsize = c.fsize;
    usage.as = c.as;
    return run(".", usage, root + "/stdout", root + "/stderr") == 255 &&
           slurp(root + "/stderr") == usage_text;
}

bool
ready_for_nobody(const std::string &root, Ctx &c)
{
    c.bin = root + "/quorrel";
    put(c.bin, slurp(binary()));
    if (!fault_lib().empty())
        put(c.bin + ".fault.so", slurp(fault_lib()));
    if (chmod(c.bin.c_str(), 0755) != 0 || chmod(root.c_str(), 0711) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, NULL) == 0 && setgid(nobody) == 0 &&
                      setuid(nobody) == 0 && access(c.bin.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string
without_cr(std::string s)
{
    std::string t;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            t += s[i];
    return t;
}

// Whether user uid can reach the folder dir.
static bool
reachable_by(uid_t uid, const std::string &dir)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, NULL) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
                      access(dir.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

const std::string &
cases_base()
{
    static std::string base;
    if (base.empty()) {
        const char *tmpdir = getenv("TMPDIR");
        base = tmpdir != NULL && *tmpdir != '\0' ? tmpdir : P_tmpdir;
        if (geteuid() == 0 && !windows() && !reachable_by(nobody, base))
            base = P_tmpdir;
    }
    return base;
}

TEST_P(Cli, Case)
{
    const Case &k = GetParam();
    if (windows() && (k.needs & POSIX))
        GTEST_SKIP() << "needs POSIX links, device nodes, /sys or byte paths";
    if (windows() && (k.needs & RLIMIT))
        GTEST_SKIP() << "resource limits do not carry into the emulator";
    if ((k.needs & ROOT) && geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    if (sanitized() && (k.needs & UNLIMITED))
        GTEST_SKIP() << "the sanitizers' runtime needs more address space "
                        "or descriptors than the limit allows";
    if ((k.needs & FAULT) && !faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    if (windows() && (k.needs & SIGNALS))
        GTEST_SKIP() << "POSIX signals: Windows has none to catch, and a "
                        "kill there has cases of its own";
    if (!windows() && (k.needs & WINDOWS))
        GTEST_SKIP() << "what only the Windows layer has";
    if ((k.needs & MOUNTS) && (windows() || !proc_can_hide()))
        GTEST_SKIP() << "/proc cannot be hidden here (needs root and mount "
                        "namespaces)";
    if ((k.needs & BIND) && (windows() || !mounts_can_be_private()))
        GTEST_SKIP() << "no mount namespace of its own can be made here "
                        "(needs root, and / a mount point)";
#ifdef QUORREL_POSIX_ONLY
    if (k.needs & HELD_DIRS)
        GTEST_SKIP() << "the portable layer opens a folder to work in for "
                        "reading, which one that cannot be listed refuses "
                        "(Linux's own layer needs no more than O_PATH)";
    if (k.needs & PROC_TYPE)
        GTEST_SKIP() << "the portable layer cannot tell /proc's links by "
                        "their file system's type, a Linux facility";
#endif
    if (sanitized() && (k.needs & MOUNTS))
        GTEST_SKIP() << "the sanitizers' runtime cannot do without /proc";

    const std::string out = root + "/stdout", err = root + "/stderr";
    Ctx c;
    int status, sig = 0;
    std::string got_err, got_fifo;
    for (int run_no = 1;; run_no++) {
        c = Ctx();
        k.setup(c);
        if (HasFatalFailure())
            return;
        // The library's log, wherever it loads, for the case's own check.
        if ((k.needs & FAULT) || (k.check != nullptr && faults_here())) {
            c.log = root + "/fault.log";
            unlink(c.log.c_str());
        }
        if (!c.skip.empty())
            GTEST_SKIP() << c.skip;
        if ((k.needs & RLIMIT) && !limits_hold(c, root))
            GTEST_SKIP() << "a resource limit set here does not hold, or the "
                            "command cannot start under it (user-mode QEMU "
                            "ignores a guest's RLIMIT_AS)";
        c.after = snapshot(work);
        k.expect(c);
        // A build that took a device's link for a file would replace it, as
        // root: a case names no node of the system's /dev as its output,
        // but through a /dev of its own or /dev/fd, which leads into /proc.
        const std::string &output = c.args.empty() ? "" : c.args[0];
        ASSERT_TRUE(c.macos_dev || !c.dev.empty() ||
                    output.rfind("/dev/", 0) != 0 ||
                    output.rfind("/dev/fd/", 0) == 0 ||
                    output.rfind("/dev/./fd/", 0) == 0)
            << output;
        if (c.as_nobody && !ready_for_nobody(root, c))
            GTEST_SKIP() << "the command cannot be run by another user here";
        if (c.out_nonblock || c.out_direct) {
            c.out_fd = open(out.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                                (c.out_nonblock ? O_NONBLOCK : 0) |
                                (c.out_direct ? O_DIRECT : 0),
                            0644);
            if (c.out_fd < 0 && c.out_direct)
                GTEST_SKIP() << "this file system offers no direct I/O";
            ASSERT_GE(c.out_fd, 0);
        }
        status = run(work, c, out, err, &sig, &got_fifo);
        got_err = slurp(err);
        // Wine itself faults now and then, with the same report as a crash
        // of the command, loses its server, or ends a run with a status of
        // its own: one more run from a fresh folder tells a flake from a
        // fault, and a second such end stands as the result.
        const std::string wine =
            windows() ? wine_ended(status, c.sig, got_err) : "";
        if (wine.empty() || run_no == 2)
            break;
        printf("note: %s: wine ended the run (%s), running the case once "
               "more\n",
               k.name, wine.c_str());
        fflush(stdout);
        fresh_work();
        if (HasFatalFailure())
            return;
    }
    if (c.sig != 0 && windows()) // as the fault library's kill tells it
        EXPECT_EQ(status, 128 + c.sig);
    else if (c.sig != 0)
        EXPECT_EQ(sig, c.sig) << "exit status " << status;
    else
        EXPECT_EQ(status, c.status) << "signal " << sig;
    if (windows())
        got_err = without_cr(got_err);
    EXPECT_EQ(got_err, c.err);
    EXPECT_EQ(slurp(out), c.out);
    EXPECT_EQ(file(got_fifo), file(c.from_fifo)) << "through the FIFO";
    // Wine's server closes the files of a process that was killed, or
    // ended by a console event, and so removes those marked for it, a
    // moment after the process has ended: two seconds, on a loaded machine.
    Tree left = snapshot(work);
    const bool ended_so = c.sig != 0 || status == 0x3A;
    for (int tries = 0;
         windows() && ended_so && tries < 100 && left.size() > c.after.size();
         tries++) {
        usleep(20000);
        left = snapshot(work);
    }
    EXPECT_EQ(left, c.after);
    if (c.out_fd >= 0) {
        const int flags = fcntl(c.out_fd, F_GETFL);
        EXPECT_TRUE(!c.out_nonblock || (flags & O_NONBLOCK) != 0)
            << "standard output's flags not given back";
        EXPECT_TRUE(!c.out_direct || (flags & O_DIRECT) != 0)
            << "standard output's direct I/O not given back";
        close(c.out_fd);
    }
    if (k.check != nullptr)
        k.check(c);
}

std::string
entry_with_prefix(const std::string &prefix)
{
    std::string found;
    DIR *d = opendir(".");
    if (d == NULL)
        return found;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            found = e->d_name;
            break;
        }
    closedir(d);
    return found;
}

long
resident_kib(pid_t pid)
{
    const std::string status =
        slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0
                                   : strtol(status.c_str() + at + 6, NULL, 10);
}

bool
loading(pid_t pid)
{
    // Its command line, not its program, tells that it has become the
    // command: under a loader both this process's program and the
    // command's are the loader.
    const std::string mine = slurp("/proc/self/cmdline");
    const std::string its = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (mine.empty() || its.empty() || its == mine)
        return false;
    const long kib =
        windows() || !runner().empty() || sanitized() ? 256L << 10 : 32L << 10;
    return resident_kib(pid) > kib;
}

void
expect_run(const std::string &root, std::vector<std::string> args, int status,
           const std::string &err)
{
    Ctx c;
    c.args = std::move(args);
    int got_status = run(".", c, root + "/stdout", root + "/stderr");
    std::string got = slurp(root + "/stderr");
    const std::string wine = windows() ? wine_ended(got_status, 0, got) : "";
    if (!wine.empty()) {
        printf("note: wine ended the run (%s), running once more\n",
               wine.c_str());
        got_status = run(".", c, root + "/stdout", root + "/stderr");
        got = slurp(root + "/stderr");
    }
    EXPECT_EQ(got_status, status);
    EXPECT_EQ(windows() ? without_cr(got) : got, err);
    EXPECT_EQ(slurp(root + "/stdout"), "");
}

bool
layout_can_be_fixed()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(personality(ADDR_NO_RANDOMIZE) >= 0 &&
                      (personality(0xffffffff) & ADDR_NO_RANDOMIZE) != 0
                  ? 0
                  : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace cli
