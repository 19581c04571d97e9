// Runs the quorrel binary as a user would, one case per temporary folder, and
// checks exit status, exact standard error, empty standard output and every
// file left behind.
//
// QUORREL_BIN names the binary; QUORREL_RUNNER, if set, is the command that
// runs it (such as wine, or an emulator and its options, split at blanks),
// in place of the build's emulator. A binary named *.exe is a Windows build.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// What a case needs of the platform; a case is skipped where it is missing.
enum Need : unsigned {
    POSIX = 1,     // symbolic links, device nodes, /sys, pipes, byte paths
    RLIMIT = 2,    // resource limits on the command's process
    UNLIMITED = 4, // a limit the sanitizers' runtime cannot bear (address
                   // space, descriptors)
    ROOT = 8,      // acting as another user: running as one, or chown
    FAULT = 16,    // the fault-injection library, preloaded natively
    MOUNTS = 32,   // a private mount namespace, to hide /proc from the command
    BIND = 64,     // a private mount namespace, for a bind mount or a small
                   // file system of the case's own
    // What only Linux's own layer has, and the portable one built with
    // QUORREL_POSIX_ONLY does without:
    HELD_DIRS = 128, // folders held open that cannot be listed (O_PATH)
    PROC_TYPE = 256, // /proc's links told by its file system's type
    SIGNALS = 512,   // POSIX signals (on Windows a kill has cases of its own)
    WINDOWS = 1024,  // what only the Windows layer has
};

// The unprivileged user that cases run as, or plant files as; and another,
// who owns what neither the command's user nor root does.
const uid_t nobody = 65534;
const uid_t other = 65533;

const char *
binary()
{
    const char *bin = getenv("QUORREL_BIN");
    return bin != NULL ? bin : QUORREL_DEFAULT_BIN;
}

// Whether the binary under test is a Windows build.
bool
windows()
{
    const std::string bin = binary();
    return bin.size() >= 4 && bin.compare(bin.size() - 4, 4, ".exe") == 0;
}

// Whether the command under test writes its new file unnamed until it is
// whole, so that even SIGKILL leaves nothing of it: Linux's own layer does,
// the portable one names it from the start.
bool
unnamed_files()
{
#ifdef QUORREL_POSIX_ONLY
    return false;
#else
    return !windows();
#endif
}

// Whether the command under test holds folders open to work in that it may
// not list (O_PATH): Linux's own layer does, the portable one opens them for
// reading.
bool
held_folders()
{
#ifdef QUORREL_POSIX_ONLY
    return false;
#else
    return !windows();
#endif
}

const char usage_text[] = "Usage:\n quorrel image.icns 1x.png 2x.png\n";
// How wine reports a crash of a process it runs ("wine: Unhandled page
// fault on read access to ..., starting debugger...").
const char wine_crash_text[] = "wine: Unhandled ";
// How wine reports that a process lost its server.
const char wine_client_text[] = "wine client error:";

// Where err tells of a fault of wine's own, or npos.
size_t
wine_fault_at(const std::string &err)
{
    const size_t at = err.find(wine_crash_text);
    return at != std::string::npos ? at : err.find(wine_client_text);
}
const char thp_path[] = "/sys/kernel/mm/transparent_hugepage/enabled";

// The folder's contents: relative path to a description of the entry.
using Tree = std::map<std::string, std::string>;

struct Ctx {
    std::vector<std::string> args;
    int status = 255;
    int sig = 0; // the signal expected to end the command, in place of status
    std::string err;
    std::string out; // expected on standard output
    bool as_nobody = false;
    bool out_pipe = false;   // standard output a pipe, copied into the file
    bool out_socket = false; // or a socket, so copied
    bool out_folder = false; // or the case's folder, opened for reading
    mode_t mask = 022;
    std::string bin; // the binary, if not the one under test as it stands
    Tree after;      // starts as a snapshot taken before the run
    rlim_t fsize = RLIM_INFINITY;
    rlim_t as = RLIM_INFINITY;
    std::string skip;    // set by a setup that finds the fault cannot be made
    unsigned closed = 0; // bit n set: standard descriptor n closed
    bool hide_proc = false; // /proc hidden from the command
    std::string fault;      // QUORREL_FAULT for the fault-injection library
    std::string log;        // where that library logs the calls it sees
    std::string clock;      // QUORREL_FAULT_CLOCK, the clock held still there
    bool fixed_layout = false;   // addresses not randomised, as by setarch -R
    int ignored = 0;             // a signal ignored from the start, as by nohup
    int pending = 0;             // a signal held and pending from the start
    std::string shell_first;     // run by sh in the command's process, first
    std::string shell_after;     // or by sh around the command, after it
    bool private_mounts = false; // in a mount namespace of its own
    std::string in_file;         // standard input: this file, not an empty pipe
    int in_flags = O_RDONLY;     // opened so
    bool in_eventfd = false;     // or an event counter, open for writing
    std::string out_before;      // already written to standard output
    rlim_t nofile = 0;           // most open descriptors, if not 0
    int nice = 0;                // the command's scheduling priority
    std::string fifo;            // a FIFO in the folder that the test reads
    bool late_reader = false;    // opened once the command waits for a reader
    std::string from_fifo;       // what comes through it
    int strike = 0;            // sent once the FIFO, never read, is filling up
    bool out_nonblock = false; // standard output non-blocking, as found
    int out_fd = -1;        // standard output's open file, held by the test too
    bool macos_dev = false; // /dev laid out as macOS's: stdout -> fd/1
};

struct Case {
    const char *name;
    unsigned needs;
    void (*setup)(Ctx &);  // builds the inputs, then states args
    void (*expect)(Ctx &); // turns c.after from "before" into "after"
    void (*check)(const Ctx &) = nullptr; // looks at the run's traces
};

// Names a case in test output, in place of its bytes.
void
PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::string
slurp(const std::string &path, size_t limit = SIZE_MAX)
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

// A file of the given size that takes no disk space.
void
sparse(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// n bytes of a pattern that differs per seed.
std::string
pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xff);
    return s;
}

std::string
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

// A file's contents as a snapshot tells them: whole, or hashed if large.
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

void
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

// The message a loader prints for a path that opens but is no plain file,
// found by asking the C library the loader's own questions.
std::string
loader_verdict(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == NULL)
        return "Missing file " + path + "!\n";
    std::string msg;
    if (fseek(fp, 0, SEEK_END) != 0) {
        msg = "Failed to find end of " + path + "!\n";
    } else {
        long size = ftell(fp);
        if (size <= 0 || size > INT32_MAX)
            msg = "Invalid file size (" + std::to_string(size) + ") of " +
                  path + "!\n";
        else
            msg = "Failed to read " + std::to_string(size) + " bytes from " +
                  path + "!\n";
    }
    fclose(fp);
    return msg;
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

// A memory device of Linux (3 null, 7 full) made here, never a shared one;
// the case is skipped where none can be made (no CAP_MKNOD, as in a user
// namespace) or opened.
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

// An old icon, of the given mode, that root owns in a sticky folder that
// all may write to; the command runs as another user.
void
sticky_case(Ctx &c, mode_t mode)
{
    two_pngs(c);
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(chmod("shared", 01777), 0);
    put("shared/out.icns", old_icon);
    ASSERT_EQ(chmod("shared/out.icns", mode), 0);
    c.args[0] = "shared/out.icns";
    c.as_nobody = true;
}

// As above, the icon another user's and the folder owner's, the command
// run by root or the other user.
void
sticky_foreign(Ctx &c, uid_t owner, bool as_nobody)
{
    sticky_case(c, 0644);
    ASSERT_EQ(chown("shared/out.icns", other, other), 0);
    ASSERT_EQ(chown("shared", owner, owner), 0);
    ASSERT_EQ(chmod("shared", 01777), 0);
    c.as_nobody = as_nobody;
}

// A name of 246 bytes, most of them two-byte characters.
std::string
long_utf8_name()
{
    std::string name = "a";
    for (int i = 0; i < 120; i++)
        name += "\xC3\xA9";
    return name + ".icns";
}

// Whether s is well-formed UTF-8.
bool
utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                ? 1
                         : b >= 0xC2 && b < 0xE0 ? 2
                         : b >= 0xE0 && b < 0xF0 ? 3
                         : b >= 0xF0 && b < 0xF5 ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The icon, and only it, at the case's output path.
void
icon_at_output(Ctx &c)
{
    c.status = 0;
    c.after[c.args[0]] = file(icns(png_a, png_b));
}

// An old icon at dir/NAME, NAME len bytes long, as the case's output.
void
named_output(Ctx &c, const std::string &dir, size_t len)
{
    two_pngs(c);
    if (!dir.empty()) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    c.args[0] = dir + std::string(len, 'n');
    put(c.args[0], old_icon);
}

// The names the command tried to give its new file, in order, as the
// fault-injection library logged them: by creating a named file
// exclusively, or by linking an unnamed one.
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

// A rule for the fault-injection library that keeps the command from
// making an unnamed file, so that it names its new file from the start.
const std::string named_only = "openat_tmpfile:1-*:EOPNOTSUPP";

// Skips the case where the command names its new file from the start.
void
no_unnamed_file_skips(Ctx &c)
{
    if (!unnamed_files())
        c.skip = "the portable layer names its new file from the start: no "
                 "unnamed file to name";
}

// Two inputs, an old icon, and the command started with descriptors 3 to
// last open on the 1x image, so that it numbers its own from last + 1.
void
inherited_up_to(Ctx &c, int last)
{
    two_pngs(c);
    put("out.icns", old_icon);
    c.shell_first = "exec bash -c 'for n in $(seq 3 " + std::to_string(last) +
                    "); do eval \"exec $n<a.png\"; done; "
                    "exec \"$0\" \"$@\"' \"$@\"";
    no_unnamed_file_skips(c);
}

// The unnamed file, numbered 10 or more, was named at the first try through
// its descriptor's link, and no named file was made.
void
named_at_once(const Ctx &c)
{
    const std::string log = slurp(c.log);
    static const std::string link = "linkat /proc/self/fd/";
    EXPECT_EQ(creates(c).size(), 1u) << log;
    const size_t at = log.find(link);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(atoi(log.c_str() + at + link.size()), 10) << log;
}

// The new file was made at the first try beside the output, named "." and
// the output's name cut to 200 bytes, "." and six letters or digits (not
// one of them six times), and renamed over the output.
void
made_beside(const Ctx &c)
{
    if (c.log.empty())
        return; // no library here to tell
    const std::string log = slurp(c.log);
    const std::string out = c.args[0].substr(c.args[0].rfind('/') + 1);
    const std::vector<std::string> made = creates(c);
    ASSERT_EQ(made.size(), 1u) << log;
    const std::string kept = "." + out.substr(0, 200) + ".";
    const std::string &temp = made[0];
    ASSERT_EQ(temp.size(), kept.size() + 6) << temp;
    EXPECT_EQ(temp.compare(0, kept.size(), kept), 0) << temp;
    const std::string suffix = temp.substr(kept.size());
    EXPECT_EQ(suffix.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "abcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << temp;
    EXPECT_NE(suffix.find_first_not_of(suffix[0]), std::string::npos) << temp;
    EXPECT_NE(log.find("renameat " + temp + " " + out + "\n"),
              std::string::npos)
        << log;
}

// Inputs ready and an old icon in place, for a fault the write meets.
void
failing_write(Ctx &c, const char *fault)
{
    two_pngs(c);
    put("out.icns", old_icon);
    c.fault = fault;
    c.err = "Failed to write out.icns!\n";
}

// Skips the case where /proc offers no descriptors' links.
void
need_proc(Ctx &c)
{
    if (access("/proc/self/fd/1", F_OK) != 0)
        c.skip = "/proc/self/fd is absent here";
}

// A null device, then out.icns and links up to n in all, each to the next
// (l2, l3, ...), the last to the device.
void
link_chain(Ctx &c, int n)
{
    two_pngs(c);
    device(c, "null", 3);
    for (int i = 1; i <= n; i++) {
        const std::string from = i == 1 ? "out.icns" : "l" + std::to_string(i);
        const std::string to = i == n ? "null" : "l" + std::to_string(i + 1);
        ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
    }
    c.status = 0;
}

// A null device at name, and out.icns an own link to it through target.
void
link_to_null(Ctx &c, const char *name, const std::string &target)
{
    two_pngs(c);
    device(c, name, 3);
    ASSERT_EQ(symlink(target.c_str(), "out.icns"), 0);
    c.status = 0;
}

// Two sparse inputs of the given sizes, an old icon, and an address space
// too small to load either: what is refused from the sizes, and what is not.
void
sparse_pair(Ctx &c, off_t size1, off_t size2)
{
    put("out.icns", old_icon);
    sparse("big1.png", size1);
    sparse("big2.png", size2);
    c.args = {"out.icns", "big1.png", "big2.png"};
    c.as = 512L << 20;
}

// out.icns, an own link to target.
void
link_to(Ctx &c, const std::string &target)
{
    two_pngs(c);
    need_proc(c);
    ASSERT_EQ(symlink(target.c_str(), "out.icns"), 0);
}

// The icon went to standard output, and nothing else changed.
void
to_stdout(Ctx &c)
{
    c.status = 0;
    c.out = icns(png_a, png_b);
}

// A full device in a folder of the other user's, reached through a link of
// that user's own, or root's; the command runs as that user.
void
users_link(Ctx &c, bool own)
{
    two_pngs(c);
    ASSERT_EQ(mkdir("mine", 0755), 0);
    ASSERT_EQ(chown("mine", nobody, nobody), 0);
    device(c, "mine/full", 7);
    ASSERT_EQ(chmod("mine/full", 0666), 0);
    ASSERT_EQ(symlink("full", "mine/out.icns"), 0);
    if (own) {
        ASSERT_EQ(lchown("mine/out.icns", nobody, nobody), 0);
    }
    c.args[0] = "mine/out.icns";
    c.as_nobody = true;
    c.err = "Failed to write mine/out.icns!\n";
}

// A FIFO at path (its folders made first), which the test reads while the
// command writes the icon into it.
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

// The output /proc/PID/fd/N, PID the command's own number, which only the
// shell that becomes the command knows: it runs first, then adds the
// arguments.
void
own_descriptor_output(Ctx &c, int n, const std::string &first = "true")
{
    two_pngs(c);
    c.args.clear();
    c.shell_first = "fd=/proc/$$/fd/" + std::to_string(n) + " && " + first +
                    " && set -- \"$@\" $fd a.png b.png";
}

// Two inputs and an old icon, where /proc is a tmpfs of a private mount
// namespace whose self/fd/N, N from 3 to 30, are links to a planted file.
void
fake_proc_links(Ctx &c)
{
    two_pngs(c);
    put("out.icns", old_icon);
    put("planted", "planted");
    c.hide_proc = true;
    c.shell_first = "mkdir -p /proc/self/fd && for n in $(seq 3 30); "
                    "do ln -s \"$PWD/planted\" /proc/self/fd/$n; done";
}

// The output /proc/PID/fd/3 of another process, where /proc is a tmpfs of
// a private mount namespace and that path a link to the file target.
void
other_descriptor_on_a_fake_proc(Ctx &c, const std::string &pid)
{
    two_pngs(c);
    put("target", old_icon);
    c.hide_proc = true;
    c.args[0] = "/proc/" + pid + "/fd/3";
    c.shell_first =
        "mkdir -p /proc/" + pid + "/fd && ln -s \"$PWD/target\" " + c.args[0];
}

// As above for descriptor 3, which is closed, where /proc is a tmpfs of a
// private mount namespace and plant puts something at $fd.
void
fake_own_descriptor(Ctx &c, const std::string &plant)
{
    own_descriptor_output(c, 3, "mkdir -p /proc/$$/fd && " + plant);
    c.hide_proc = true;
}

// A file that this process alone holds open for writing; returns the path
// of its descriptor in /proc.
std::string
held_open(const char *name)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// A file that this process alone holds, sealed so that it cannot shrink
// (a memfd); returns the path of its descriptor in /proc.
std::string
held_unshrinkable()
{
    const int fd = memfd_create("held", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "old", 3), 3);
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// One end of a socket pair that this process alone holds; returns its
// descriptor's number.
int
held_socket()
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return sv[0];
}

// A FIFO at path that this process alone holds open for writing, its
// reader gone, as the test's reader while the command writes; returns the
// path of that descriptor in /proc.
std::string
held_fifo(Ctx &c, const char *path)
{
    fifo_with_reader(c, path);
    const int r = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int w = open(path, O_WRONLY | O_CLOEXEC);
    EXPECT_GE(w, 0);
    close(r);
    c.late_reader = true;
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(w);
}

// The icon in the file that held_open made.
void
icon_in_target(Ctx &c)
{
    c.status = 0;
    c.after["target"] = file(icns(png_a, png_b));
}

void
usage_case(Ctx &c, size_t nargs)
{
    put("a.png", png_a);
    put("out.icns", old_icon);
    const char *words[] = {"out.icns", "a.png", "a.png", "a.png", "a.png"};
    c.args.assign(words, words + nargs);
    c.err = usage_text;
}

const Case cases[] = {
    {"usage_no_args", 0, [](Ctx &c) { usage_case(c, 0); }, unchanged},
    {"usage_one_arg", 0, [](Ctx &c) { usage_case(c, 1); }, unchanged},
    {"usage_two_args", 0, [](Ctx &c) { usage_case(c, 2); }, unchanged},
    {"usage_four_args", 0, [](Ctx &c) { usage_case(c, 4); }, unchanged},
    {"usage_five_args", 0, [](Ctx &c) { usage_case(c, 5); }, unchanged},

    {"both_inputs_missing_old_output_removed", 0,
     [](Ctx &c) {
         put("out.icns", old_icon);
         c.args = {"out.icns", "a.png", "b.png"};
         c.err = "Missing file a.png!\nMissing file b.png!\n";
     },
     no_output},
    {"empty_1x", 0,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", "");
         c.err = "Invalid file size (0) of a.png!\n";
     },
     unchanged},
    {"missing_2x", 0,
     [](Ctx &c) {
         two_pngs(c);
         c.args[2] = "c.png";
         c.err = "Missing file c.png!\n";
     },
     unchanged},
    // A folder part that is a FIFO is no folder: refused at once, never
    // opened to wait for a writer.
    {"output_folder_part_a_fifo_refused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkfifo("f", 0644), 0);
         c.args[0] = "f/out.icns";
     },
     unchanged},
    // A folder part as long as a path may be, 4095 bytes with its slash.
    {"output_folder_part_of_4095_bytes", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("dd", 0755), 0);
         std::string path;
         for (int i = 0; i < 2046; i++)
             path += "./";
         path += "dd/";
         ASSERT_EQ(path.size(), 4095u);
         c.args[0] = path + "out.icns";
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["dd/out.icns"] = file(icns(png_a, png_b));
     }},
    // Past that, nothing is opened: not even the standard input or output,
    // folders here, taken for the folder.
    {"output_folder_part_past_4095_bytes_refused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         std::string path;
         for (int i = 0; i < 2100; i++)
             path += "q/";
         c.args[0] = path + "x.icns";
         c.in_file = ".";
         c.in_flags = O_RDONLY | O_DIRECTORY;
         c.out_folder = true;
     },
     unchanged},
    {"missing_output_folder", 0,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "nowhere/out.icns";
     },
     unchanged},
    // After a failure the old output goes where it stands: from its own
    // folder, not the working one; the link, not what it leads to.
    {"old_output_in_a_subfolder_removed_after_a_failure_namesake_kept", 0,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         put("sub/out.icns", old_icon);
         put("out.icns", "another file");
         c.args = {"sub/out.icns", "a.png", "c.png"};
         c.err = "Missing file c.png!\n";
     },
     [](Ctx &c) { c.after.erase("sub/out.icns"); }},
    {"own_link_removed_after_a_failure_its_target_kept", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("d", 0755), 0);
         put("d/out.icns", old_icon);
         ASSERT_EQ(symlink("d/out.icns", "out.icns"), 0);
         c.args[2] = "c.png";
         c.err = "Missing file c.png!\n";
     },
     no_output},
    {"one_byte_images_26_byte_layout", 0,
     [](Ctx &c) {
         put("a.png", "A");
         put("b.png", "B");
         c.args = {"out.icns", "a.png", "b.png"};
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out.icns"] = file(std::string(
             "\x69\x63\x6E\x73\x00\x00\x00\x1A\x69\x63\x30\x37\x00\x00\x00\x09"
             "\x41\x69\x63\x31\x33\x00\x00\x00\x09\x42",
             26));
     }},
    {"layout_1000_and_3000", 0,
     [](Ctx &c) {
         put("a.png", pattern(1000, 3));
         put("b.png", pattern(3000, 4));
         c.args = {"out.icns", "a.png", "b.png"};
     },
     [](Ctx &c) {
         c.status = 0;
         using namespace std::string_literals;
         c.after["out.icns"] =
             file("icns\0\0\x0f\xb8ic07\0\0\x03\xf0"s + pattern(1000, 3) +
                  "ic13\0\0\x0b\xc0"s + pattern(3000, 4));
     }},
    // Every byte of both length fields in use.
    {"lengths_over_64_kib_and_16_mib", 0,
     [](Ctx &c) {
         put("a.png", pattern(70000, 6));
         put("b.png", pattern(16777300, 7));
         c.args = {"out.icns", "a.png", "b.png"};
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out.icns"] =
             file(icns(pattern(70000, 6), pattern(16777300, 7)));
     }},
    {"old_output_replaced", 0,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
     },
     packed},
    {"hard_linked_old_output_other_name_kept", 0,
     [](Ctx &c) {
         two_pngs(c);
         put("old.icns", old_icon);
         ASSERT_EQ(link("old.icns", "out.icns"), 0);
     },
     packed},
    {"same_image_twice", 0,
     [](Ctx &c) {
         put("a.png", png_a);
         c.args = {"out.icns", "a.png", "a.png"};
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out.icns"] = file(icns(png_a, png_a));
     }},
    {"not_png_packed_as_is", 0,
     [](Ctx &c) {
         put("a.txt", "plain text\r\n\x1a\n");
         put("b.bin", std::string("\0\r\n\xff\0", 5));
         c.args = {"out.icns", "a.txt", "b.bin"};
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out.icns"] =
             file(icns("plain text\r\n\x1a\n", std::string("\0\r\n\xff\0", 5)));
     }},
    {"odd_bytes_in_path_printed_as_given", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[1] = "my icon \xff\xe9%s.png";
         c.err = "Missing file my icon \xff\xe9%s.png!\n";
     },
     unchanged},
    {"blanks_in_paths", 0,
     [](Ctx &c) {
         put("a b.png", png_a);
         put("b.png", png_b);
         c.args = {"out put.icns", "a b.png", "b.png"};
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out put.icns"] = file(icns(png_a, png_b));
     }},
    {"symlinked_output_replaced_target_kept", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("target.icns", old_icon);
         ASSERT_EQ(symlink("target.icns", "out.icns"), 0);
     },
     packed},

    // The new file's name, whatever the output's length or folder; the
    // sanitizers see its buffer filled to the brim.
    {"name_of_1_byte", 0, [](Ctx &c) { named_output(c, "", 1); },
     icon_at_output, made_beside},
    {"name_of_16_bytes", 0, [](Ctx &c) { named_output(c, "", 16); },
     icon_at_output, made_beside},
    {"name_of_32_bytes", 0, [](Ctx &c) { named_output(c, "", 32); },
     icon_at_output, made_beside},
    {"name_of_200_bytes", 0, [](Ctx &c) { named_output(c, "", 200); },
     icon_at_output, made_beside},
    {"name_of_250_bytes_cut", 0, [](Ctx &c) { named_output(c, "", 250); },
     icon_at_output, made_beside},
    {"name_in_a_subfolder", 0, [](Ctx &c) { named_output(c, "sub/", 8); },
     icon_at_output, made_beside},
    {"name_of_250_bytes_in_a_subfolder", 0,
     [](Ctx &c) { named_output(c, "sub/", 250); }, icon_at_output, made_beside},
    // No character starts in its first 200 bytes: none is kept.
    {"name_of_250_continuation_bytes", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = std::string(250, '\x80');
         put(c.args[0], old_icon);
     },
     icon_at_output},
    {"names_taken_beside_the_output_left_alone", 0,
     [](Ctx &c) {
         two_pngs(c);
         for (const char *taken : {".out.icns.", ".out.icns.000000",
                                   ".out.icns.AAAAAA", ".out.icns.zzzzzz"})
             put(taken, "taken");
     },
     packed},
    {"taken_new_names_tried_again_up_to_100", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "openat_excl:1-99:EEXIST,linkat:1-99:EEXIST";
     },
     packed,
     [](const Ctx &c) {
         std::vector<std::string> made = creates(c);
         EXPECT_EQ(made.size(), 100u);
         std::sort(made.begin(), made.end());
         EXPECT_EQ(std::unique(made.begin(), made.end()), made.end())
             << "a name tried twice";
     }},
    {"no_new_name_free_in_100_fails_silently", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = named_only + ",openat_excl:1-100:EEXIST";
     },
     unchanged, [](const Ctx &c) { EXPECT_EQ(creates(c).size(), 100u); }},
    {"no_new_name_free_in_100_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",openat_excl:1-100:EEXIST";
     },
     packed},
    // An unnamed file is whole when it is to be named: no name free for it
    // is a failed write.
    {"no_name_free_in_100_for_the_unnamed_file_fails", FAULT,
     [](Ctx &c) {
         failing_write(c, "linkat:1-100:EEXIST");
         no_unnamed_file_skips(c);
     },
     no_output, [](const Ctx &c) { EXPECT_EQ(creates(c).size(), 100u); }},
    // Started with descriptors inherited, as from a build tool's jobserver,
    // the unnamed file's number has two digits: it is still named, at once.
    {"unnamed_file_numbered_10_named", FAULT,
     [](Ctx &c) { inherited_up_to(c, 8); }, packed, named_at_once},
    {"unnamed_file_numbered_19_named", FAULT,
     [](Ctx &c) { inherited_up_to(c, 17); }, packed, named_at_once},

    // Named from the start, the new file takes the umask, and a name taken
    // is tried again with another; a failed write leaves room for none.
    {"new_file_named_from_the_start_takes_the_umask", FAULT | POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(chmod("out.icns", 0755), 0);
         c.fault = named_only;
         c.mask = 027;
     },
     packed,
     [](const Ctx &) {
         struct stat st;
         ASSERT_EQ(stat("out.icns", &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
     }},
    {"taken_names_tried_again_for_a_file_named_from_the_start", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",openat_excl:1-3:EEXIST";
     },
     packed,
     [](const Ctx &c) {
         std::vector<std::string> made = creates(c);
         ASSERT_EQ(made.size(), 4u);
         for (const std::string &name : made)
             EXPECT_EQ(name.size(), sizeof ".out.icns.XXXXXX" - 1) << name;
         std::sort(made.begin(), made.end());
         EXPECT_EQ(std::unique(made.begin(), made.end()), made.end())
             << "a name tried twice";
     }},
    // An unnamed file that cannot be linked gives way to a named one.
    {"unnamed_file_that_cannot_be_linked_named_from_the_start", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = "linkat:1:EPERM";
         no_unnamed_file_skips(c);
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["out.icns"] = file(icns(png_a, png_b));
     },
     [](const Ctx &c) { EXPECT_EQ(creates(c).size(), 2u); }},
    // A signal while that named file is written removes it: none is held.
    {"signal_removes_the_named_file_that_follows_an_unnamed_one", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", pattern(100000, 5));
         put("out.icns", old_icon);
         c.fault = "linkat:1:EPERM,fwrite:12:SIGTERM";
         c.sig = SIGTERM;
         no_unnamed_file_skips(c);
     },
     unchanged},
    // No room while the new file is written, as before it is flushed: the
    // old icon is rewritten in place; on Windows the run fails.
    {"no_room_while_writing_beside_the_old_icon_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "fwrite:2:ENOSPC";
         if (windows())
             c.err = "Failed to write out.icns!\n";
     },
     [](Ctx &c) { windows() ? no_output(c) : packed(c); }},

    // An input must survive whatever name the output gives it.
    {"refuse_output_same_as_1x", 0,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "a.png";
         c.err = "Refusing to overwrite input a.png!\n";
     },
     unchanged},
    {"refuse_output_dot_slash_2x", 0,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "./b.png";
         c.err = "Refusing to overwrite input ./b.png!\n";
     },
     unchanged},
    {"refuse_output_absolute_path", 0,
     [](Ctx &c) {
         two_pngs(c);
         char cwd[4096];
         ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
         c.args[0] = std::string(cwd) + "/a.png";
         c.err = "Refusing to overwrite input " + c.args[0] + "!\n";
     },
     unchanged},
    {"refuse_output_hard_link", 0,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(link("b.png", "out.icns"), 0);
         c.err = "Refusing to overwrite input out.icns!\n";
     },
     unchanged},
    {"refuse_output_symlink_to_input", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("a.png", "out.icns"), 0);
         c.err = "Refusing to overwrite input out.icns!\n";
     },
     unchanged},

    // Where 32-bit file sizes would make the identity unreadable.
    {"refuse_symlink_to_input_over_2_gib", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         sparse("big.png", 3221225472LL);
         ASSERT_EQ(symlink("big.png", "out.icns"), 0);
         c.args[2] = "big.png";
         c.err = "Refusing to overwrite input out.icns!\n";
     },
     unchanged},
    // Whether the output is an input cannot be told: assume it is.
    // What cannot be examined is no input the output could be: an input is
    // left to the loader to report, an output fails as one not created.
    {"input_that_cannot_be_examined_left_to_the_loader", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(mkdir("shut", 0700), 0);
         put("shut/a.png", png_a);
         c.args[1] = "shut/a.png";
         c.as_nobody = true;
         c.err = "Missing file shut/a.png!\n";
     },
     unchanged}, // which this user may not remove
    // A folder one may write to and search, but not list, takes the new
    // file all the same.
    {"output_in_a_folder_that_cannot_be_listed", POSIX | ROOT | HELD_DIRS,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("drop", 0755), 0);
         ASSERT_EQ(chmod("drop", 0733), 0);
         put("drop/out.icns", old_icon);
         c.args[0] = "drop/out.icns";
         c.as_nobody = true;
     },
     icon_at_output},
    {"output_in_a_working_folder_that_cannot_be_listed", POSIX | ROOT | HELD_DIRS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(chmod(".", 0733), 0);
         c.as_nobody = true;
     },
     packed},
    {"output_that_cannot_be_examined_fails_silently", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("shut", 0700), 0);
         put("shut/out.icns", old_icon);
         c.args[0] = "shut/out.icns";
         c.as_nobody = true;
     },
     unchanged},
    {"output_that_cannot_be_examined_inputs_reported_first", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("shut", 0700), 0);
         put("shut/out.icns", old_icon);
         c.args = {"shut/out.icns", "a.png", "missing.png"};
         c.as_nobody = true;
         c.err = "Missing file missing.png!\n";
     },
     unchanged},
    // Paths that name nothing are no inputs: no refusal for them.
    {"output_under_a_file_fails_silently", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "a.png/out.icns";
     },
     unchanged},
    {"output_path_ending_in_a_slash_fails_silently", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         c.args[0] = "sub/";
     },
     unchanged},
    {"output_name_too_long_fails_silently", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = std::string(256, 'n');
     },
     unchanged},
    // A folder no path can name: refused before it is copied anywhere.
    {"output_folder_of_4096_bytes_fails_silently", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = std::string(4095, 'd') + "/out.icns";
     },
     unchanged},
    {"input_under_a_file_missing", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.args[2] = "b.png/x";
         c.err = "Missing file b.png/x!\n";
     },
     no_output},
    {"looping_link_at_output_replaced", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("out.icns", "out.icns"), 0);
     },
     packed},
    // Streams are written where they stand; links that others planted are
    // replaced, never followed.
    {"descriptor_link_written_through", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         // Standard output is a regular file here, as with a shell's >.
         if (access("/proc/self/fd/1", F_OK) != 0)
             c.skip = "/proc/self/fd is absent here";
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
     },
     [](Ctx &c) {
         c.status = 0;
         c.out = icns(png_a, png_b);
     }},
    {"descriptor_link_to_pipe_bytes_arrive", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         if (access("/proc/self/fd/1", F_OK) != 0)
             c.skip = "/proc/self/fd is absent here";
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
         c.out_pipe = true;
     },
     [](Ctx &c) {
         c.status = 0;
         c.out = icns(png_a, png_b);
     }},
    {"descriptor_link_emptied_when_write_fails", POSIX | RLIMIT,
     [](Ctx &c) {
         two_pngs(c);
         if (access("/proc/self/fd/1", F_OK) != 0)
             c.skip = "/proc/self/fd is absent here";
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
         c.fsize = 512;
         c.err = "Failed to write out.icns!\n";
     },
     unchanged},
    {"descriptor_link_emptied_when_a_write_fails_midway", POSIX | FAULT,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/1");
         c.fault = "fwrite:5:EIO";
         c.err = "Failed to write out.icns!\n";
     },
     unchanged},
    {"own_link_to_device_written_through", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "full", 7);
         ASSERT_EQ(symlink("full", "out.icns"), 0);
         c.err = "Failed to write out.icns!\n";
     },
     unchanged},
    {"foreign_link_to_device_replaced", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "full", 7);
         ASSERT_EQ(symlink("full", "out.icns"), 0);
         ASSERT_EQ(lchown("out.icns", nobody, nobody), 0);
     },
     packed},
    // Another user's link, in a folder this user may not write, is never
    // followed: not even as the old file to rewrite, to a FIFO that would
    // hold the run waiting for a reader.
    {"foreign_link_to_a_fifo_in_a_shut_folder_never_opened", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("shut", 0755), 0);
         ASSERT_EQ(mkfifo("shut/fifo", 0666), 0);
         ASSERT_EQ(chmod("shut/fifo", 0666), 0);
         ASSERT_EQ(symlink("fifo", "shut/out.icns"), 0);
         ASSERT_EQ(lchown("shut/out.icns", 1234, 1234), 0);
         c.args[0] = "shut/out.icns";
         c.as_nobody = true;
     },
     unchanged},
    // The walk ends at another user's link, however far down: the text
    // of a link before it names a FIFO from there, which is left alone.
    {"foreign_link_two_links_down_ends_the_walk", POSIX | ROOT,
     [](Ctx &c) {
         fifo_with_reader(c, "d/d/x");
         c.from_fifo.clear();
         ASSERT_EQ(symlink("d/x", "out.icns"), 0);
         ASSERT_EQ(symlink("y", "d/x"), 0);
         ASSERT_EQ(symlink("z", "d/y"), 0);
         ASSERT_EQ(lchown("d/y", nobody, nobody), 0);
     },
     packed},
    // Nor is a text read links before taken for the one not read: here
    // its first byte would name a device.
    {"foreign_link_two_links_down_ends_the_walk_before_a_device", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "l", 3);
         ASSERT_EQ(symlink("l1", "out.icns"), 0);
         ASSERT_EQ(symlink("l2", "l1"), 0);
         ASSERT_EQ(symlink("x", "l2"), 0);
         ASSERT_EQ(lchown("l2", nobody, nobody), 0);
     },
     packed},
    // A link's folder part, shorter than the one before it, is taken alone.
    {"own_chain_through_a_shorter_folder_to_a_fifo_written_through", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "subfolder/s/f");
         ASSERT_EQ(symlink("subfolder/l", "out.icns"), 0);
         ASSERT_EQ(symlink("s/f", "subfolder/l"), 0);
     },
     unchanged},
    // A chain that ends in a link to nothing: the user's link at the output
    // is replaced, and what an earlier link's text names is left alone.
    {"own_chain_ending_in_a_dangling_link_replaced", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "sub/f");
         c.from_fifo.clear();
         ASSERT_EQ(symlink("x", "out.icns"), 0);
         ASSERT_EQ(symlink("f", "x"), 0);
         ASSERT_EQ(symlink("sub/missing", "f"), 0);
     },
     packed},
    {"unwritable_folder_old_output_rewritten_in_place", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("ro", 0755), 0);
         put("ro/out.icns", old_icon);
         ASSERT_EQ(chown("ro/out.icns", nobody, nobody), 0);
         c.args[0] = "ro/out.icns";
         c.as_nobody = true;
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["ro/out.icns"] = file(icns(png_a, png_b));
     }},
    {"unwritable_folder_and_output_fails_silently", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("ro", 0755), 0);
         put("ro/out.icns", old_icon);
         c.args[0] = "ro/out.icns";
         c.as_nobody = true;
         // Nor is standard input, open for writing, taken in its place.
         put("in.bin", "keep this");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
     },
     unchanged},
    // Nor, where its folder has no room for a new file and there is no old
    // icon, does anything take its place.
    {"unwritable_folder_without_old_output_fails_silently", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("ro", 0755), 0);
         c.args[0] = "ro/out.icns";
         c.as_nobody = true;
         put("in.bin", "keep this");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
     },
     unchanged},
    // Another user's old icon in a sticky folder cannot be renamed over.
    {"sticky_folder_foreign_old_output_rewritten_in_place", POSIX | ROOT,
     [](Ctx &c) { sticky_case(c, 0666); },
     [](Ctx &c) {
         c.status = 0;
         c.after["shared/out.icns"] = file(icns(png_a, png_b));
     }},
    {"sticky_folder_foreign_read_only_old_output_fails", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0644);
         c.err = "Failed to write shared/out.icns!\n";
     },
     unchanged},
    {"socket_at_output_left_alone", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un sa = {};
         sa.sun_family = AF_UNIX;
         strcpy(sa.sun_path, "out.icns");
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
         close(fd);
     },
     unchanged},
    // A descriptor's link is never replaced, whatever the descriptor.
    {"descriptor_link_to_closed_descriptor_left_alone", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
         c.closed = 1u << 1;
     },
     unchanged},
    {"descriptor_link_without_proc_written_through", POSIX | ROOT | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("/dev/fd/1", "out.icns"), 0);
         c.hide_proc = true;
         c.out_pipe = true;
     },
     [](Ctx &c) {
         c.status = 0;
         c.out = icns(png_a, png_b);
     }},

    // Own links to a device lead where the kernel would lead, up to its
    // limit of 40; the device is written and every link stays.
    {"own_link_in_a_subfolder_relative_target", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         device(c, "sub/null", 3);
         ASSERT_EQ(symlink("null", "sub/out.icns"), 0);
         c.args[0] = "sub/out.icns";
         c.status = 0;
     },
     unchanged},
    // A stream in a subfolder, or behind a link into another, is opened
    // there, not in the working folder.
    {"device_in_a_subfolder_written_where_it_stands", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         device(c, "sub/null", 3);
         c.args[0] = "sub/null";
         c.status = 0;
     },
     unchanged},
    {"fifo_in_a_subfolder_written_where_it_stands", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "sub/f");
         c.args[0] = "sub/f";
     },
     unchanged},
    {"fifo_in_a_subfolder_waits_for_a_late_reader", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "sub/f");
         c.args[0] = "sub/f";
         c.late_reader = true;
     },
     unchanged},
    {"own_link_in_a_subfolder_to_a_fifo_in_its_folder_written_through", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "sub/d/f");
         ASSERT_EQ(symlink("d/f", "sub/out.icns"), 0);
         c.args[0] = "sub/out.icns";
     },
     unchanged},
    // Each link's text is read whole and alone, though it is shorter than
    // one read two links before.
    {"own_chain_ending_in_a_one_byte_text_to_a_fifo_written_through", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "sub/f");
         ASSERT_EQ(symlink("sub/aa", "out.icns"), 0);
         ASSERT_EQ(symlink("bb", "sub/aa"), 0);
         ASSERT_EQ(symlink("f", "sub/bb"), 0);
     },
     unchanged},
    // Nor is a FIFO that the caller may not open replaced, though its
    // folder would take a new file.
    {"fifo_the_caller_may_not_write_left_alone", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkfifo("out.icns", 0444), 0);
         ASSERT_EQ(chmod(".", 0777), 0);
         c.as_nobody = true;
     },
     unchanged},
    {"own_link_absolute_target", POSIX,
     [](Ctx &c) {
         char cwd[4096];
         ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
         link_to_null(c, "null", std::string(cwd) + "/null");
     },
     unchanged},
    {"own_links_with_shrinking_targets", POSIX,
     [](Ctx &c) {
         link_to_null(c, "null", "first-target-long");
         ASSERT_EQ(symlink("t2", "first-target-long"), 0);
         ASSERT_EQ(symlink("null", "t2"), 0);
     },
     unchanged},
    {"own_link_one_character_target", POSIX,
     [](Ctx &c) { link_to_null(c, "n", "n"); }, unchanged},
    {"own_link_target_of_4095_bytes", POSIX,
     [](Ctx &c) {
         std::string target;
         while (target.size() < 4094)
             target += "./";
         link_to_null(c, "n", target + "n");
     },
     unchanged},
    {"own_chain_of_40_links_followed", POSIX,
     [](Ctx &c) { link_chain(c, 40); }, unchanged},
    // Following them holds no descriptor open.
    {"own_chain_of_40_links_within_seven_descriptors", POSIX | RLIMIT | UNLIMITED,
     [](Ctx &c) {
         link_chain(c, 40);
         c.nofile = 7;
     },
     unchanged},
    {"own_chain_of_41_links_replaced", POSIX,
     [](Ctx &c) { link_chain(c, 41); },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    {"users_own_link_to_device_followed", POSIX | ROOT,
     [](Ctx &c) { users_link(c, true); }, unchanged},
    {"roots_link_to_device_followed_by_another_user", POSIX | ROOT,
     [](Ctx &c) { users_link(c, false); }, unchanged},
    {"dangling_own_link_replaced", POSIX,
     [](Ctx &c) { link_to(c, "missing"); }, packed},
    {"own_link_into_a_missing_folder_replaced", POSIX,
     [](Ctx &c) { link_to(c, "missing/out.icns"); }, packed},
    {"own_link_to_a_folder_replaced", POSIX,
     [](Ctx &c) {
         link_to(c, "sub/");
         ASSERT_EQ(mkdir("sub", 0755), 0);
     },
     packed},
    // Nor one open on a descriptor, reached through a link, which stays.
    {"own_link_to_a_block_device_descriptor_kept", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         int fd = -1;
         if (mknod("blk", S_IFBLK | 0600, makedev(7, 7)) != 0 ||
             (fd = open("blk", O_RDWR | O_CLOEXEC)) < 0)
             c.skip = "no block device can be opened here";
         if (fd >= 0)
             close(fd);
         ASSERT_EQ(symlink("/dev/fd/5", "out.icns"), 0);
         c.shell_first = "exec 5<>blk";
     },
     unchanged},
    {"block_device_at_output_left_alone", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         // A major number for local use: no driver, should one open it.
         if (mknod("out.icns", S_IFBLK | 0600, makedev(240, 0)) != 0)
             c.skip = "no block device can be made here";
     },
     unchanged},
    // Descriptors' links: the descriptor itself, however the link names it.
    {"descriptor_link_through_a_folder_of_proc", POSIX | PROC_TYPE,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         ASSERT_EQ(symlink("/proc/self/fd/../fd/1", "out.icns"), 0);
     },
     [](Ctx &c) {
         c.status = 0;
         c.out = icns(png_a, png_b);
     }},
    {"descriptor_link_of_another_process", POSIX,
     [](Ctx &c) { link_to(c, held_open("target")); }, icon_in_target},
    // Told from its text: with no /proc to open it through, the link is
    // kept, not taken for one to replace.
    {"descriptor_link_of_another_process_without_proc_kept", POSIX | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("/proc/1/fd/1", "out.icns"), 0);
         c.hide_proc = true;
     },
     unchanged},
    {"descriptor_path_of_another_process_as_output", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = held_open("target");
     },
     icon_in_target},
    // Told from its text, whatever the number's length and digits, and
    // opened through the system: where /proc is no procfs, the path is
    // followed, not replaced.
    {"descriptor_path_of_process_7_on_a_fake_proc_followed", POSIX | MOUNTS,
     [](Ctx &c) { other_descriptor_on_a_fake_proc(c, "7"); }, icon_in_target},
    {"descriptor_path_of_process_90_on_a_fake_proc_followed", POSIX | MOUNTS,
     [](Ctx &c) { other_descriptor_on_a_fake_proc(c, "90"); }, icon_in_target},
    // A descriptor's file that cannot be emptied is no output: nothing is
    // written, not even to a standard descriptor open for writing.
    {"descriptor_path_to_a_file_that_cannot_be_emptied_refused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = held_unshrinkable();
         put("in.bin", "keep this");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
     },
     unchanged},
    // A socket, which no path opens, reached through /proc's link by a
    // name in its folder: refused, and nothing of that name is opened here.
    {"own_link_to_another_process_socket_refused", POSIX | PROC_TYPE,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         const std::string n = std::to_string(held_socket());
         put(n, "keep this");
         const std::string link =
             "/proc/" + std::to_string(getpid()) + "/fd/./" + n;
         ASSERT_EQ(symlink(link.c_str(), "out.icns"), 0);
     },
     unchanged},
    // Named directly, in /proc where no unlink can touch it.
    {"descriptor_path_as_output", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = "/proc/self/fd/1";
     },
     to_stdout},
    // Standard input, the reading end of a pipe, is no output however it is
    // named; reopened through /proc it would be one.
    {"descriptor_path_to_read_end_of_pipe_refused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = "/proc/self/fd/0";
     },
     unchanged},
    {"descriptor_link_of_this_thread_to_read_end_refused", POSIX,
     [](Ctx &c) { link_to(c, "/proc/thread-self/fd/0"); }, unchanged},
    {"descriptor_link_by_own_process_number_to_read_end_refused", POSIX,
     [](Ctx &c) {
         link_to(c, "../own");
         c.shell_first = "ln -s /proc/$$/fd/0 ../own";
     },
     unchanged},
    {"descriptor_link_to_a_socket_written_through", POSIX,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/1");
         c.out_socket = true;
     },
     to_stdout},
    // Written only if what it leads to is a device, FIFO, socket or file.
    {"descriptor_link_to_an_event_counter_left_alone", POSIX,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/0");
         c.in_eventfd = true;
     },
     unchanged},
    {"descriptor_link_to_closed_descriptor_999999_left_alone", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/999999"); }, unchanged},
    {"proc_link_to_a_folder_left_alone", POSIX | PROC_TYPE,
     [](Ctx &c) { link_to(c, "/proc/self"); }, unchanged},
    // Look-alikes of a descriptor's link are ordinary links: replaced, as
    // they lead to no device.
    {"look_alike_fd_with_a_letter_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/1x"); }, packed},
    {"look_alike_fd_without_a_number_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/"); }, packed},
    {"look_alike_fd_of_a_million_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/1000000"); }, packed},
    {"look_alike_process_of_letters_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/x1/fd/1"); }, packed},
    {"look_alike_process_of_a_sign_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/-1/fd/1"); }, packed},
    {"look_alike_process_of_nothing_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc//fd/1"); }, packed},
    {"look_alike_fdinfo_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fdinfo/1"); }, packed},
    {"look_alike_fd_folder_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fdx1"); }, packed},
    {"look_alike_self_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/selx/fd/1"); }, packed},
    {"look_alike_thread_self_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/thread-selx/fd/1"); }, packed},
    {"look_alike_proc_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/procxself/fd/1"); }, packed},
    {"look_alike_dev_fd_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/dev/fdx1"); }, packed},
    {"descriptor_link_to_read_end_of_pipe_refused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         ASSERT_EQ(symlink("/proc/self/fd/0", "out.icns"), 0);
     },
     unchanged},
    {"descriptor_link_to_read_write_input_rewritten", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         put("in.bin", "a longer file than nothing");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
         ASSERT_EQ(symlink("/proc/self/fd/0", "out.icns"), 0);
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["in.bin"] = file(icns(png_a, png_b));
     }},
    {"descriptor_link_rewritten_from_its_start", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
         c.out_before = "earlier output";
     },
     [](Ctx &c) {
         c.status = 0;
         c.out = icns(png_a, png_b);
     }},
    // Opened for appending, as by the shell's 3>>, it holds the icon alone.
    {"descriptor_open_for_appending_rewritten_from_its_start", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("target", "OLDCONTENT");
         c.args[0] = "/dev/fd/3";
         c.shell_first = "exec 3>>target";
     },
     icon_in_target},
    {"descriptor_path_by_own_process_number_as_output", POSIX,
     [](Ctx &c) {
         own_descriptor_output(c, 1);
         need_proc(c);
     },
     to_stdout},
    // Without /proc an unnamed file cannot be named: a named one it is.
    {"new_file_named_from_the_start_without_proc", POSIX | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.hide_proc = true;
     },
     packed},
    // Where /proc is no procfs, its descriptors' links may lead anywhere:
    // what linking one made is checked, and removed if it is not the new
    // file, which is then named from the start.
    {"new_file_not_taken_from_a_fake_proc", POSIX | MOUNTS,
     [](Ctx &c) { fake_proc_links(c); }, packed},
    // What the check removes is in the output's folder, not the working one.
    {"new_file_not_taken_from_a_fake_proc_in_a_subfolder", POSIX | MOUNTS,
     [](Ctx &c) {
         fake_proc_links(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         ASSERT_EQ(rename("out.icns", "sub/out.icns"), 0);
         c.args[0] = "sub/out.icns";
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["sub/out.icns"] = file(icns(png_a, png_b));
     }},
    // So too after a name found taken.
    {"new_file_not_taken_from_a_fake_proc_after_a_name_taken", FAULT | MOUNTS,
     [](Ctx &c) {
         fake_proc_links(c);
         c.fault = "linkat:1:EEXIST";
     },
     packed},
    // The command's own descriptor is told from the path alone: whatever a
    // /proc that is no procfs holds there is left alone.
    {"own_descriptor_path_over_a_file_on_a_fake_proc_left_alone", POSIX | MOUNTS,
     [](Ctx &c) { fake_own_descriptor(c, "echo keep >$fd"); }, unchanged},
    {"own_descriptor_path_over_a_link_on_a_fake_proc_left_alone", POSIX | MOUNTS,
     [](Ctx &c) {
         put("target", old_icon);
         fake_own_descriptor(c, "ln -s \"$PWD/target\" $fd");
     },
     unchanged},
    // With standard input or error closed, no file takes their numbers:
    // the message goes nowhere, not into the output.
    {"closed_standard_descriptors_never_reused", POSIX,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/1");
         c.args[2] = "c.png";
         c.closed = 1u << 0 | 1u << 2;
     },
     unchanged},
    {"closed_standard_error_never_reused", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args = {"/proc/self/fd/1", "a.png", "c.png"};
         c.closed = 1u << 2;
     },
     unchanged},

    // The new file reaches the disk before it takes the old one's place.
    {"flushed_before_renamed", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
     },
     packed,
     [](const Ctx &c) {
         const std::string log = slurp(c.log);
         const size_t flush = log.find("fdatasync"),
                      rename = log.find("renameat ."),
                      temp = std::min(log.find("openat_excl .out.icns."),
                                      log.find("openat_tmpfile"));
         EXPECT_LT(temp, flush) << log;
         EXPECT_LT(flush, rename) << log;
         EXPECT_NE(log.find(" out.icns\n", rename), std::string::npos) << log;
     }},
    {"failed_flush_fails_write", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "fdatasync:1:EIO";
         c.err = "Failed to write out.icns!\n";
     },
     no_output},
    // Its name is cut short at a character, never inside one.
    {"long_utf8_name_cut_at_a_character", POSIX | FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = long_utf8_name();
         put(c.args[0], old_icon);
     },
     [](Ctx &c) {
         c.status = 0;
         c.after[long_utf8_name()] = file(icns(png_a, png_b));
     },
     [](const Ctx &c) {
         const std::vector<std::string> made = creates(c);
         ASSERT_EQ(made.size(), 1u) << slurp(c.log);
         const std::string &temp = made[0];
         EXPECT_TRUE(utf8(temp)) << temp;
         EXPECT_LE(temp.size(), 255u);
         const std::string kept = temp.substr(1, temp.size() - 8);
         EXPECT_EQ(long_utf8_name().compare(0, kept.size(), kept), 0) << temp;
         EXPECT_GE(kept.size(), 190u);
         EXPECT_LE(kept.size(), 200u);
     }},

    // Every step of the write is checked: each of the eight writes, the
    // flush, the close and the rename.
    {"write_1_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:1:EIO"); },
     no_output},
    {"write_2_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:2:EIO"); },
     no_output},
    {"write_3_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:3:EIO"); },
     no_output},
    {"write_4_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:4:EIO"); },
     no_output},
    {"write_5_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:5:EIO"); },
     no_output},
    {"write_6_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:6:EIO"); },
     no_output},
    {"write_7_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:7:EIO"); },
     no_output},
    {"write_8_of_8_fails", FAULT, [](Ctx &c) { failing_write(c, "fwrite:8:EIO"); },
     no_output},
    {"flush_fails", FAULT, [](Ctx &c) { failing_write(c, "fflush:1:EIO"); },
     no_output},
    {"close_fails_after_a_good_flush", FAULT,
     [](Ctx &c) { failing_write(c, "fclose:3:EIO"); }, no_output},
    {"rename_fails", FAULT, [](Ctx &c) { failing_write(c, "renameat:1:EIO"); },
     no_output},
    {"flush_unsupported_by_the_file_system_taken_as_done", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = "fdatasync:1:EINVAL";
     },
     packed},
    // Rewritten in place, a longer old icon leaves nothing of itself.
    {"refused_rename_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", pattern(5000, 9));
         c.fault = "renameat:1-*:EPERM";
     },
     packed},
    // Denied access rather than permission, the same.
    {"rename_denied_access_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:EACCES";
     },
     packed},
    // Across file systems, as where the folder is another's mount, the same.
    {"rename_across_file_systems_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:EXDEV";
     },
     packed},
    // Named from the start, as where nothing stands nothing is renamed.
    {"refused_rename_without_old_output_fails", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = named_only + ",renameat:1-*:EACCES";
         c.err = "Failed to write out.icns!\n";
     },
     unchanged},

    // Signals at exact moments.
    {"signal_held_over_rename_ends_it_after", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1:SIGTERM";
         c.sig = SIGTERM;
     },
     packed},
    {"signal_as_the_new_file_is_made_removes_it", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",openat_excl:1:after-SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
    {"signal_during_in_place_write_empties_it", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", pattern(100000, 5));
         put("out.icns", old_icon);
         // The second pass's last write, the 1x image already in the file.
         c.fault = "renameat:1:EPERM,fwrite:16:SIGTERM";
         c.sig = SIGTERM;
     },
     [](Ctx &c) { c.after["out.icns"] = file(""); }},
    {"signal_ignored_from_the_start_stays_ignored", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         c.ignored = SIGHUP;
         c.fault = "fwrite:5:SIGHUP";
     },
     packed},
    // Named from the start, the new file is removed on a real-time signal
    // too, and a signal ignored from the start is still ignored.
    {"real_time_signal_removes_the_named_file", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",fwrite:5:SIGRTMIN";
         c.sig = SIGRTMIN;
     },
     unchanged},
    {"last_real_time_signal_removes_the_named_file", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",fwrite:5:SIGRTMAX";
         c.sig = SIGRTMAX;
     },
     unchanged},
    // A signal that ends no process by default, such as a terminal's
    // resizing, is not caught either.
    {"signal_ignored_by_default_ends_nothing", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = named_only + ",fwrite:5:SIGWINCH";
     },
     packed},
    {"signal_ignored_from_the_start_stays_ignored_by_a_named_file", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         c.ignored = SIGHUP;
         c.fault = named_only + ",fwrite:5:SIGHUP";
     },
     packed},
    // A signal that the caller holds, pending, stays held: the mask is
    // restored as it was found, however the file is written.
    {"held_pending_signal_stays_held_by_a_named_file", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.pending = SIGUSR1;
         c.fault = named_only;
     },
     packed},
    {"held_pending_signal_stays_held_through_a_descriptor", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("target", old_icon);
         c.args.clear();
         c.shell_first = "exec 3<>target && set -- \"$@\" /dev/fd/3 a.png b.png";
         c.pending = SIGUSR1;
     },
     icon_in_target},
    {"signal_leaves_the_standard_streams_alone", POSIX | FAULT,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "null", 3);
         c.args[0] = "null";
         put("in.bin", "keep this");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
         c.out_before = c.out = "earlier output";
         c.fault = "fwrite:1:SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
    {"signal_removes_the_new_file_from_a_subfolder", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         put("sub/out.icns", old_icon);
         c.args[0] = "sub/out.icns";
         c.fault = "fwrite:1:SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
    {"signal_removes_the_named_file_from_a_subfolder", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         put("sub/out.icns", old_icon);
         c.args[0] = "sub/out.icns";
         c.fault = named_only + ",fwrite:1:SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
    // Signals are not left held once caught: one ends a write that a FIFO's
    // reader holds up.
    {"signal_ends_a_write_blocked_on_a_fifo", POSIX,
     [](Ctx &c) {
         fifo_with_reader(c, "out.icns");
         put("b.png", pattern(1 << 20, 16));
         c.strike = SIGTERM;
         c.sig = SIGTERM;
         c.from_fifo.clear();
     },
     unchanged},

    // Writes that fail are failures, and leave no partial icon behind.
    {"file_size_limit_fails_write", RLIMIT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fsize = 512;
         c.err = "Failed to write out.icns!\n";
     },
     no_output},
    // The write of the image itself fails; what is buffered flushes fine.
    {"size_limit_mid_image_fails_write", RLIMIT,
     [](Ctx &c) {
         two_pngs(c);
         put("b.png", pattern(200000, 5));
         put("out.icns", old_icon);
         c.fsize = 65536;
         c.err = "Failed to write out.icns!\n";
     },
     no_output},
    {"full_device_fails_write_and_stays", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "full", 7);
         c.args[0] = "full";
         c.err = "Failed to write full!\n";
     },
     unchanged},
    {"null_device_output_written_and_kept", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "null", 3);
         c.args[0] = "null";
         c.status = 0;
     },
     unchanged},
    {"empty_directory_as_output_left_alone", 0,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("out.icns", 0755), 0);
     },
     unchanged},

    // Inputs the loader must refuse, each a real fault of its own.
    {"allocation_fails_under_address_limit", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         two_pngs(c);
         sparse("big.png", 1536L << 20);
         c.args[1] = "big.png";
         c.as = 512L << 20;
         c.err = "Failed to allocate 1610612736 bytes for big.png!\n";
     },
     unchanged},
    {"short_read_from_sys_file", POSIX,
     [](Ctx &c) {
         struct stat st;
         if (stat(thp_path, &st) != 0 || st.st_size <= 0) {
             c.skip = std::string(thp_path) + " is absent here";
             return;
         }
         two_pngs(c);
         c.args[2] = thp_path;
         c.err = "Failed to read " + std::to_string(st.st_size) +
                 " bytes from " + thp_path + "!\n";
     },
     unchanged},
    {"input_over_2_gib_refused", 0,
     [](Ctx &c) {
         two_pngs(c);
         sparse("big.png", 2147483648LL);
         c.args[2] = "big.png";
         c.err = "Invalid file size (2147483648) of big.png!\n";
     },
     unchanged},
    // Cut down to 32 bits, this size would read as 1.
    {"input_over_4_gib_refused", 0,
     [](Ctx &c) {
         two_pngs(c);
         sparse("big.png", 4294967297LL);
         c.args[1] = "big.png";
         c.err = "Invalid file size (4294967297) of big.png!\n";
     },
     unchanged},
    // The sizes' pre-check: which sizes, which bound. An address space too
    // small for either input tells a load from a refusal.
    {"missing_1x_beside_a_2x_of_2_gib_less_1", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 1, 2147483647L);
         ASSERT_EQ(unlink("big1.png"), 0);
         c.err = "Missing file big1.png!\n"
                 "Failed to allocate 2147483647 bytes for big2.png!\n";
     },
     no_output},
    {"input_of_2_gib_less_1_beside_a_small_one_loaded", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 2147483647L, 1);
         c.err = "Failed to allocate 2147483647 bytes for big1.png!\n";
     },
     no_output},
    {"exact_fit_in_32_bits_loaded", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 2147483624L, 2147483647L);
         c.err = "Failed to allocate 2147483624 bytes for big1.png!\n"
                 "Failed to allocate 2147483647 bytes for big2.png!\n";
     },
     no_output},
    {"one_byte_over_32_bits_1x_at_its_bound_refused_unread",
     RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 2147483647L, 2147483625L);
         c.err = "Images too large for out.icns!\n";
     },
     no_output},
    {"one_byte_over_32_bits_2x_at_its_bound_refused_unread",
     RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 2147483625L, 2147483647L);
         c.err = "Images too large for out.icns!\n";
     },
     no_output},
    {"total_over_4_gib_refused", 0,
     [](Ctx &c) {
         put("out.icns", old_icon);
         sparse("big1.png", 2147483647L);
         sparse("big2.png", 2147483647L);
         c.args = {"out.icns", "big1.png", "big2.png"};
         c.err = "Images too large for out.icns!\n";
     },
     no_output},
    {"directory_as_input", 0,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("dir.png", 0755), 0);
         c.args[1] = "dir.png";
         c.err =
             windows() ? "Missing file dir.png!\n" : loader_verdict("dir.png");
     },
     unchanged},
    {"unseekable_pipe_as_input", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[2] = "/dev/stdin";
         c.err = "Failed to find end of /dev/stdin!\n";
     },
     unchanged},
    {"null_device_as_input", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         device(c, "null", 3);
         c.args[1] = "null";
         c.err = "Invalid file size (0) of null!\n";
     },
     unchanged},
    // Inputs that outgrow the pre-check are checked again once loaded.
    {"total_checked_again_once_loaded", FAULT | RLIMIT,
     [](Ctx &c) {
         sparse("big1.png", 2147483647L);
         sparse("big2.png", 2147483647L);
         c.args = {"out.icns", "big1.png", "big2.png"};
         // The pre-check's two looks at the sizes fail; the loads read
         // nothing; a write that should not be is soon cut short.
         c.fault = "stat:1-*:EIO,fread:1-2:PASS";
         c.fsize = 1 << 20;
         c.err = "Images too large for out.icns!\n";
     },
     unchanged},
    {"failed_rewind", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "fseeko:2:EIO";
         c.err = "Failed to rewind a.png!\n";
     },
     no_output},
    // With no descriptor to spare once closed standard input is filled,
    // nothing can be looked at, and nothing is touched.
    {"no_descriptor_to_spare", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.nofile = 3;
         c.closed = 1u << 0;
         c.err = "Missing file a.png!\nMissing file b.png!\n";
     },
     unchanged},
    // A file mounted at the output cannot be renamed over: it is rewritten
    // where it stands, as a container's mounted icon is.
    {"bind_mounted_output_rewritten_in_place", POSIX | ROOT | BIND,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         put("mounted.icns", "the file mounted at out.icns");
         c.private_mounts = true;
         c.shell_first = "mount --bind mounted.icns out.icns";
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["mounted.icns"] = file(icns(png_a, png_b));
     }},
    // Room for the new icon, but not for the old and the new at once: the
    // old one makes way, as a plain rewrite would.
    {"no_room_beside_the_old_icon_rewritten_in_place", POSIX | ROOT | BIND,
     [](Ctx &c) {
         put("a.png", pattern(14000, 1));
         put("b.png", pattern(14000, 2));
         put("old.icns", pattern(40000, 3));
         ASSERT_EQ(mkdir("disk", 0755), 0);
         c.args = {"disk/out.icns", "a.png", "b.png"};
         c.private_mounts = true;
         c.shell_first = "mount -t tmpfs -o size=64k tmpfs disk && "
                         "cp old.icns disk/out.icns";
         c.shell_after = "cp disk/out.icns result.icns";
     },
     [](Ctx &c) {
         c.status = 0;
         c.after["result.icns"] =
             file(icns(pattern(14000, 1), pattern(14000, 2)));
     }},
    {"quota_reached_beside_the_old_icon_rewritten_in_place", FAULT,
     [](Ctx &c) {
         failing_write(c, "fdatasync:1:EDQUOT");
         if (!windows())
             c.err = "";
     },
     [](Ctx &c) { windows() ? no_output(c) : packed(c); }},
    {"no_room_in_place_either_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:5:ENOSPC,fwrite:13:ENOSPC"); },
     no_output},
    {"no_room_and_no_old_icon_fails", FAULT,
     [](Ctx &c) {
         failing_write(c, "fwrite:5:ENOSPC");
         unlink("out.icns");
     },
     unchanged},
    // A FIFO is waited for only once there is something to write into it.
    {"fifo_without_reader_inputs_missing_no_wait", POSIX,
     [](Ctx &c) {
         ASSERT_EQ(mkfifo("out.icns", 0644), 0);
         c.args = {"out.icns", "a.png", "b.png"};
         c.err = "Missing file a.png!\nMissing file b.png!\n";
     },
     unchanged},
    // In a sticky folder that all may write to, a file of neither this user
    // nor the folder's owner may be planted: never written into.
    {"sticky_folder_another_users_writable_file_left_alone", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0666);
         ASSERT_EQ(chown("shared/out.icns", other, other), 0);
     },
     unchanged},
    {"sticky_folder_own_file_replaced", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0644);
         ASSERT_EQ(chown("shared/out.icns", nobody, nobody), 0);
     },
     icon_at_output},
    // Another user's icon there is replaced by root, or by the folder's
    // owner, as they may remove it.
    {"sticky_folder_another_users_file_replaced_by_root", POSIX | ROOT,
     [](Ctx &c) { sticky_foreign(c, 0, false); }, icon_at_output},
    {"sticky_folder_another_users_file_replaced_by_its_owner", POSIX | ROOT,
     [](Ctx &c) { sticky_foreign(c, nobody, true); }, icon_at_output},
    {"sticky_folder_another_users_file_replaced_by_root_not_its_owner",
     POSIX | ROOT, [](Ctx &c) { sticky_foreign(c, nobody, false); },
     icon_at_output},
    // Root may replace it, not write into it: a refused rename fails.
    {"sticky_folder_another_users_file_never_rewritten_in_place_by_root",
     POSIX | ROOT | FAULT,
     [](Ctx &c) {
         sticky_foreign(c, 0, false);
         c.fault = "renameat:1:EBUSY";
         c.err = "Failed to write shared/out.icns!\n";
         // Nor is the icon written to a standard descriptor instead.
         put("in.bin", "keep this");
         c.in_file = "in.bin";
         c.in_flags = O_RDWR;
     },
     [](Ctx &c) { c.after.erase("shared/out.icns"); }},
    // Windows opens inputs by full paths too, which no length limit holds.
    {"input_path_beyond_260_characters", 0,
     [](Ctx &c) {
         two_pngs(c);
         std::string dir;
         for (char d = 'a'; d < 'f'; d++) {
             dir += std::string(60, d) + "/";
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
         }
         ASSERT_EQ(rename("a.png", (dir + "a.png").c_str()), 0);
         c.args[1] = dir + "a.png";
     },
     packed},
    // Each input is closed once read: five descriptors are enough.
    {"five_descriptors_are_enough", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.nofile = 5;
     },
     packed},
    // A FIFO has no end to find: refused at once, never waited on for a
    // writer, and the other input is still reported.
    {"fifo_as_input_refused_at_once", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(mkfifo("in.fifo", 0644), 0);
         c.args = {"out.icns", "in.fifo", "missing.png"};
         c.err = "Failed to find end of in.fifo!\nMissing file missing.png!\n";
     },
     no_output},
    // With another name, the old icon is never rewritten in place to make
    // room: that name would see it change, or emptied. The run fails, and
    // the other name keeps the old icon, whole.
    {"no_room_beside_a_hard_linked_old_icon_fails_other_name_kept",
     POSIX | ROOT | BIND,
     [](Ctx &c) {
         put("a.png", pattern(14000, 1));
         put("b.png", pattern(14000, 2));
         put("old.icns", pattern(40000, 3));
         ASSERT_EQ(mkdir("disk", 0755), 0);
         c.args = {"disk/out.icns", "a.png", "b.png"};
         c.private_mounts = true;
         c.shell_first = "mount -t tmpfs -o size=64k tmpfs disk && "
                         "cp old.icns disk/out.icns && "
                         "ln disk/out.icns disk/keep.icns";
         c.shell_after = "ls -A disk >listing; cp disk/keep.icns kept.icns";
         c.err = "Failed to write disk/out.icns!\n";
     },
     [](Ctx &c) {
         c.after["kept.icns"] = file(pattern(40000, 3));
         c.after["listing"] = file("keep.icns\n");
     }},
    // Told by its descriptor, not its name: without /proc, standard output
    // that the caller opened on an input is still that input.
    {"descriptor_output_on_an_input_without_proc_refused",
     POSIX | ROOT | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/stdout";
         c.shell_first = "exec >>a.png";
         c.hide_proc = true;
         c.err = "Refusing to overwrite input /dev/stdout!\n";
     },
     unchanged},
    // A folder on an own link's way that this user may search but not list:
    // where folders are held open by O_PATH, the link leads to its device;
    // elsewhere the run fails and the link stays. It is never replaced.
    {"own_link_through_a_folder_that_cannot_be_listed_kept", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("w", 0755), 0);
         ASSERT_EQ(mkdir("x", 0711), 0);
         device(c, "x/null", 3);
         ASSERT_EQ(chmod("x/null", 0666), 0);
         ASSERT_EQ(symlink("../x/null", "w/out.icns"), 0);
         ASSERT_EQ(lchown("w/out.icns", nobody, nobody), 0);
         ASSERT_EQ(chown("w", nobody, nobody), 0);
         c.args[0] = "w/out.icns";
         c.as_nobody = true;
         c.status = held_folders() ? 0 : 255;
     },
     unchanged},
    // With nothing at the output, the unnamed file is named there at once:
    // it never has another name that a SIGKILL could leave behind.
    {"unnamed_file_named_at_the_output_where_nothing_stood", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         no_unnamed_file_skips(c);
     },
     packed,
     [](const Ctx &c) {
         const std::string log = slurp(c.log);
         EXPECT_EQ(creates(c), std::vector<std::string>{"out.icns"}) << log;
         EXPECT_EQ(log.find("renameat"), std::string::npos) << log;
     }},
    // A FIFO that another process holds, its reader gone, given by its
    // /proc path: waited for, as one reached through a link is.
    {"fifo_of_another_process_waits_for_its_reader", POSIX,
     [](Ctx &c) { c.args[0] = held_fifo(c, "f"); }, unchanged},
    // A caller's descriptor left non-blocking is written all the same and
    // given back as it was, after a success or a fatal signal alike.
    {"non_blocking_standard_output_given_back_so", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = "/dev/stdout";
         c.out_nonblock = true;
     },
     to_stdout},
    {"non_blocking_standard_output_given_back_after_a_signal", POSIX | FAULT,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = "/dev/stdout";
         c.out_nonblock = true;
         c.fault = "fwrite:3:SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
    // A new file that cannot be made where the old icon stands: the old
    // icon is rewritten in place, and emptied if that write fails.
    {"new_file_refused_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",openat_excl:1:EACCES";
     },
     packed},
    {"failed_write_in_place_fails", FAULT,
     [](Ctx &c) {
         failing_write(c, "renameat:1-*:EACCES,fwrite:13:EIO");
     },
     no_output},
    // Windows: a move that another process holds up past its second of
    // tries gives way to the old file rewritten in place; a kill during
    // those tries leaves nothing, the new file marked for deletion through
    // them; a mark that cannot be lifted fails the run, the new file gone
    // with its handle.
    {"move_held_up_past_its_tries_old_output_rewritten_in_place",
     FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION";
     },
     packed},
    {"kill_during_the_moves_tries_leaves_nothing", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION,sleep:2:SIGKILL";
         c.sig = SIGKILL;
     },
     unchanged},
    {"mark_that_cannot_be_lifted_fails", FAULT | WINDOWS,
     [](Ctx &c) { failing_write(c, "mark:2:ERROR_ACCESS_DENIED"); },
     no_output},
    // Nor does a new file that cannot be marked stop the run.
    {"new_file_that_cannot_be_marked_still_moved", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "mark:1:ERROR_ACCESS_DENIED";
     },
     packed},
    // macOS's /dev/stdout is the relative link fd/1, into the folder of
    // the process's descriptors: standard output all the same.
    {"relative_descriptor_link_in_a_macos_dev_written_through",
     POSIX | ROOT | BIND,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         c.args[0] = "/dev/stdout";
         c.macos_dev = true;
         c.out_pipe = true;
     },
     to_stdout},
};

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
void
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
    if (waitpid(cmd, &status, 0) != cmd || !WIFEXITED(status))
        _exit(126);
    _exit(WEXITSTATUS(status));
}

// The command that runs the binary under test, split at blanks; empty if it
// runs natively.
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

// The fault-injection library, where the binary under test can load it.
std::string
fault_lib()
{
    return windows() || !runner().empty() ? "" : QUORREL_FAULT_LIB;
}

// The Windows build's command with faults linked in, which its build makes
// beside its tests; "" where there is none.
std::string
fault_bin()
{
    const std::string bin = binary();
    const std::string faulty =
        bin.substr(0, bin.rfind('/') + 1) + "tests/quorrel-faults.exe";
    return windows() && access(faulty.c_str(), X_OK) == 0 ? faulty : "";
}

// Whether faults can be injected into the command under test.
bool
faults_here()
{
    return !fault_lib().empty() || !fault_bin().empty();
}

// In a child about to run the command: gives it a mount namespace of its
// own, whose mounts reach no other. Returns whether it could.
bool
private_mounts()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0;
}

// Whether a process started from here can have mounts of its own.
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
bool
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
bool
macos_dev()
{
    return private_mounts() && mount("none", "/dev", "tmpfs", 0, NULL) == 0 &&
           symlink("/proc/self/fd", "/dev/fd") == 0 &&
           symlink("fd/1", "/dev/stdout") == 0;
}

// Whether /proc can be hidden from a process started from here.
bool
proc_can_hide()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(hide_proc() && access("/proc/self", F_OK) != 0 ? 0 : 1);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Starts the command in dir, its output going to the files out and err;
// returns its process id, or -1.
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
    const bool faulty = !c.fault.empty() || !c.log.empty();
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
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, c.pending);
            sigprocmask(SIG_BLOCK, &held, NULL);
            raise(c.pending);
        }
        struct rlimit fs = {c.fsize, c.fsize}, as = {c.as, c.as};
        struct rlimit files = {c.nofile, c.nofile};
        if (setrlimit(RLIMIT_FSIZE, &fs) != 0 ||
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
        if (!c.fault.empty() || !c.log.empty() || !c.clock.empty()) {
            const std::string lib =
                c.bin.empty() ? fault_lib() : c.bin + ".fault.so";
            setenv("LD_PRELOAD", lib.c_str(), 1);
            setenv("QUORREL_FAULT", c.fault.c_str(), 1);
            setenv("QUORREL_FAULT_LOG", c.log.c_str(), 1);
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
bool
sleeps_in(pid_t pid, const char *fn)
{
    return slurp("/proc/" + std::to_string(pid) + "/wchan") == fn;
}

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
                       sleeps_in(pid, "fifo_open") || ms >= 2000))
            open_it();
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

// Runs the command in dir as c says, and waits for it at most twenty
// seconds. Returns its exit status; -1 if a signal ended it, with that
// signal in *sig if asked; or -2 if it could not be run or had to be killed.
// What came through the case's FIFO goes into *fifo, if asked.
int
run(const std::string &dir, const Ctx &c, const std::string &out,
    const std::string &err, int *sig = nullptr, std::string *fifo = nullptr)
{
    Reader reader(dir, c);
    const pid_t pid = spawn(dir, c, out, err);
    int status;
    for (int ms = 0; pid > 0 && ms < 20000; ms++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (sig != nullptr)
                *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            if (fifo != nullptr)
                *fifo = reader.got();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        reader.tend(pid, ms);
        usleep(1000);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return -2;
}

// Whether the case's resource limits hold in a process started from here,
// and the command, run as the cases run it, starts under them: user-mode
// QEMU accepts a guest's address-space limit and ignores it, and cannot
// reserve a 32-bit guest's address space under one set on itself.
bool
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

// Copies the binary under test where another user can run it, beside the
// case's folder (whose own path that user may not be able to reach), and
// has c run that copy. Returns whether that user can.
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
bool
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

// Where the cases' folders go: TMPDIR, unless the other user cannot reach
// it (as in a private home folder), and so could not run the cases that
// act as that user; then the system's temporary folder.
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

// Each test runs in a new folder of its own, work, under TMPDIR or where
// another user can reach it.
class Folder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string tmpl = cases_base() + "/quorrel-test-XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        root = tmpl;
        work = root + "/work";
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home = cwd;
        fresh_work();
    }
    // An empty case folder, made the working directory.
    void fresh_work()
    {
        ASSERT_EQ(chdir(root.c_str()), 0);
        std::string cmd = "rm -rf '" + work + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(chdir(work.c_str()), 0);
    }
    void TearDown() override
    {
        if (!home.empty()) {
            EXPECT_EQ(chdir(home.c_str()), 0);
        }
        if (!root.empty()) {
            std::string cmd = "rm -rf '" + root + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }
    std::string root, work, home;
};

class Cli : public Folder, public ::testing::WithParamInterface<Case>
{
};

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
        if (c.as_nobody && !ready_for_nobody(root, c))
            GTEST_SKIP() << "the command cannot be run by another user here";
        if (c.out_nonblock) {
            c.out_fd = open(
                out.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
            ASSERT_GE(c.out_fd, 0);
        }
        status = run(work, c, out, err, &sig, &got_fifo);
        got_err = slurp(err);
        // Wine itself faults now and then, with the same report as a crash
        // of the command, or loses its server: one more run from a fresh
        // folder tells a flake
        // from a fault, and a second crash stands as the result.
        size_t crash = wine_fault_at(got_err);
        if (!windows() || crash == std::string::npos || run_no == 2)
            break;
        std::string report =
            got_err.substr(crash, got_err.find('\n', crash) - crash);
        printf("note: %s: wine reported a crash, running the case once "
               "more: %s\n",
               k.name, report.c_str());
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
    EXPECT_EQ(snapshot(work), c.after);
    if (c.out_fd >= 0) {
        EXPECT_NE(fcntl(c.out_fd, F_GETFL) & O_NONBLOCK, 0)
            << "standard output's flags not given back";
        close(c.out_fd);
    }
    if (k.check != nullptr)
        k.check(c);
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.name);
                         });

// Returns the name of the first entry of the working folder that begins with
// prefix, or "" if there is none.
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

// Whether process pid holds a regular file of dir open for writing, with
// something written: its new file, named or not.
bool
writing_in(pid_t pid, const std::string &dir)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == NULL)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        const std::string fd = fds + "/" + e->d_name;
        const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n <= 0 || stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size == 0)
            continue;
        target[n] = '\0';
        const std::string info =
            slurp("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        const size_t flags = info.find("flags:");
        if (std::string(target).rfind(dir + "/", 0) == 0 &&
            flags != std::string::npos &&
            (strtol(info.c_str() + flags + 6, NULL, 8) & O_ACCMODE) !=
                O_RDONLY) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// A signal that ends the command while it writes leaves the old icon whole
// at the output path and no other file; but for SIGKILL where the new file
// has a name from the start, which then stays. On Windows, where the new
// file is deleted however its process ends, so does a killed one.
TEST_F(Folder, signal_mid_write_leaves_no_partial_icon)
{
    sparse("a.png", 96L << 20);
    sparse("b.png", 96L << 20);
    std::vector<int> sigs = {SIGKILL};
    if (!windows())
        sigs = {SIGINT,  SIGTERM, SIGHUP,   SIGPIPE,      SIGQUIT, SIGALRM,
                SIGUSR1, SIGUSR2, SIGXCPU,  SIGVTALRM,    SIGPROF, SIGIO,
                SIGPWR,  SIGKILL, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX};
    // User-mode QEMU keeps the host's last real-time signal for itself.
    if (!runner().empty())
        sigs.pop_back();
    const Tree inputs = snapshot(".");
    for (int sig : sigs) {
        SCOPED_TRACE(strsignal(sig));
        // The command runs at a low priority, so that a busy machine
        // lets this test see it mid-write; the rare run that still ends
        // first is run again.
        Ctx c;
        c.args = {"out.icns", "a.png", "b.png"};
        c.nice = 5;
        pid_t pid = -1;
        int status = 0;
        bool caught = false;
        for (int tries = 0; !caught && tries < 5; tries++) {
            put("out.icns", old_icon);
            pid = spawn(work, c, root + "/stdout", root + "/stderr");
            ASSERT_GT(pid, 0);
            // Wait for the new file to grow, then strike.
            while (!caught && waitpid(pid, &status, WNOHANG) == 0)
                caught = writing_in(pid, work);
        }
        ASSERT_TRUE(caught) << "the command ended before the signal, 5 times";
        ASSERT_EQ(kill(pid, sig), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (windows()) {
            // Wine's server deletes the file once it sees the process gone.
            for (int ms = 0; ms < 5000 && !entry_with_prefix(".out").empty();
                 ms += 10)
                usleep(10000);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        }
        EXPECT_EQ(slurp("out.icns"), old_icon);
        const std::string stray = entry_with_prefix(".out.icns.");
        if (sig == SIGKILL && !windows() && !unnamed_files())
            unlink(stray.c_str());
        Tree want = inputs;
        want["out.icns"] = file(old_icon);
        EXPECT_EQ(snapshot("."), want);
    }
}

// The resident memory of process pid, in KiB, or 0 if it cannot be told.
long
resident_kib(pid_t pid)
{
    const std::string status =
        slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0
                                   : strtol(status.c_str() + at + 6, NULL, 10);
}

// Whether pid, started by spawn, is loading a large input: it has become
// the command (or what runs it), no longer a copy of this process, whose
// memory it would count, and holds more than it does before it loads:
// much more under wine, QEMU or the sanitizers, whose own memory counts.
bool
loading(pid_t pid)
{
    char mine[4096], its[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t m = readlink("/proc/self/exe", mine, sizeof mine);
    const ssize_t n = readlink(exe.c_str(), its, sizeof its);
    if (m <= 0 || n <= 0 ||
        (m == n && memcmp(mine, its, static_cast<size_t>(m)) == 0))
        return false;
    const long kib =
        windows() || !runner().empty() || sanitized() ? 256L << 10 : 32L << 10;
    return resident_kib(pid) > kib;
}

// A run that fails removes the old icon it found, never a newer one that
// another run put in its place meanwhile, or another writer wrote into it
// (as cp does): the very file, unchanged, and nothing else.
TEST_F(Folder, failing_run_keeps_a_newer_icon)
{
    sparse("big.png", 512L << 20);
    put("a.png", png_a);
    put("b.png", png_b);
    // Rewritten in place, tried again until the newer icon comes within the
    // second of the old one's last change, where only nanoseconds tell.
    std::vector<bool> variants = {false, true};
    for (size_t v = 0; v < variants.size(); v++) {
        const bool in_place = variants[v];
        SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by a run");
        if (in_place && windows())
            continue; // there, a file rewritten in place is still the one
        Ctx failing;
        failing.args = {"out.icns", "big.png", "missing.png"};
        failing.nice = 5;
        const std::string out = root + "/stdout", err = root + "/stderr";
        pid_t pid = -1;
        int status = 0;
        bool caught = false;
        // Stopped while it loads the large input, once it has found the
        // old icon: its memory tells.
        for (int tries = 0; !caught && tries < 5; tries++) {
            put("out.icns", old_icon);
            pid = spawn(work, failing, out, err);
            ASSERT_GT(pid, 0);
            while (!caught && waitpid(pid, &status, WNOHANG) == 0)
                caught = loading(pid) && kill(pid, SIGSTOP) == 0;
        }
        ASSERT_TRUE(caught) << "the run ended before it could be stopped";
        std::string newer = icns(png_a, png_b);
        if (in_place) {
            struct stat was, now;
            ASSERT_EQ(stat("out.icns", &was), 0);
            newer = "a newer icon";
            put("out.icns", newer);
            ASSERT_EQ(stat("out.icns", &now), 0);
            if (now.st_ctim.tv_sec != was.st_ctim.tv_sec &&
                variants.size() < 7) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                variants.push_back(true);
                continue;
            }
        } else {
            Ctx newer_run;
            newer_run.args = {"out.icns", "a.png", "b.png"};
            EXPECT_EQ(run(work, newer_run, root + "/out2", root + "/err2"), 0);
        }
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
        EXPECT_EQ(without_cr(slurp(err)), "Missing file missing.png!\n");
        EXPECT_TRUE(slurp("out.icns") == newer)
            << "out.icns holds " << slurp("out.icns").size() << " bytes";
    }
}

// A FIFO of another user's in a sticky folder that all may write to is
// never written into, even with a reader at it: it may have been planted.
TEST_F(Folder, sticky_folder_another_users_fifo_left_alone)
{
    if (windows())
        GTEST_SKIP() << "POSIX FIFOs and users";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    put("a.png", png_a);
    put("b.png", png_b);
    ASSERT_EQ(mkdir("shared", 01777), 0);
    ASSERT_EQ(chmod("shared", 01777), 0);
    ASSERT_EQ(mkfifo("shared/fifo", 0666), 0);
    ASSERT_EQ(chmod("shared/fifo", 0666), 0);
    ASSERT_EQ(chown("shared/fifo", other, other), 0);
    const int reader = open("shared/fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Ctx c;
    c.args = {"shared/fifo", "a.png", "b.png"};
    c.as_nobody = true;
    if (!ready_for_nobody(root, c))
        GTEST_SKIP() << "the command cannot be run by another user here";
    EXPECT_EQ(run(work, c, root + "/stdout", root + "/stderr"), 255);
    EXPECT_EQ(slurp(root + "/stderr"), "");
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO was written into";
    close(reader);
}

// Another user, who keeps planting a link to a victim file at the output
// path in a shared folder, never gets the victim written.
// A FIFO that had no reader is opened once the inputs are loaded: one put
// in its place meanwhile, by anyone who may write to its folder, is left
// alone, even with a reader.
TEST_F(Folder, fifo_swapped_while_the_inputs_load_left_alone)
{
    if (windows())
        GTEST_SKIP() << "POSIX FIFOs";
    sparse("big.png", 512L << 20);
    put("b.png", png_b);
    // Another FIFO in its place, with a reader; or none at all, where no
    // file is made either.
    for (const bool swapped : {true, false}) {
        SCOPED_TRACE(swapped ? "swapped" : "removed");
        ASSERT_EQ(mkfifo("out.icns", 0644), 0);
        Ctx c;
        c.args = {"out.icns", "big.png", "b.png"};
        c.nice = 5;
        pid_t pid = -1;
        int status = 0;
        bool caught = false;
        // Stopped while it loads, before it waits for a reader.
        for (int tries = 0; !caught && tries < 5; tries++) {
            pid = spawn(work, c, root + "/stdout", root + "/stderr");
            ASSERT_GT(pid, 0);
            while (waitpid(pid, &status, WNOHANG) == 0)
                if (loading(pid) && kill(pid, SIGSTOP) == 0) {
                    caught = resident_kib(pid) < (400L << 10);
                    if (!caught && kill(pid, SIGKILL) == 0)
                        waitpid(pid, &status, 0);
                    break;
                }
        }
        ASSERT_TRUE(caught) << "the run could not be stopped while it loaded";
        // The FIFO found stays, under another name, so that its number is
        // not the new one's.
        ASSERT_EQ(rename("out.icns", "found"), 0);
        int reader = -1;
        if (swapped) {
            ASSERT_EQ(mkfifo("out.icns", 0644), 0);
            reader = open("out.icns", O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        size_t got = 0;
        char buf[65536];
        for (int ms = 0; ms < 60000 && waitpid(pid, &status, WNOHANG) == 0;
             ms += 10) {
            const ssize_t n = reader >= 0 ? read(reader, buf, sizeof buf) : 0;
            if (n > 0)
                got += size_t(n);
            else
                usleep(10000);
        }
        if (reader >= 0)
            close(reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        EXPECT_EQ(slurp(root + "/stderr"), "");
        EXPECT_EQ(got, 0u) << "the FIFO put in its place was written into";
        struct stat st;
        EXPECT_TRUE(swapped
                        ? lstat("out.icns", &st) == 0 && S_ISFIFO(st.st_mode)
                        : lstat("out.icns", &st) != 0)
            << "a file was made in the FIFO's place";
        unlink("out.icns");
        ASSERT_EQ(unlink("found"), 0);
    }
}

TEST_F(Folder, planted_link_never_followed)
{
    if (windows())
        GTEST_SKIP() << "POSIX links and users";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    ASSERT_EQ(chmod(".", 01777), 0);
    const std::string victim = "precious";
    put("victim", victim);
    put("a.png", pattern(3 << 20, 8));
    put("b.png", pattern(3 << 20, 9));

    int plants[2];
    ASSERT_EQ(pipe(plants), 0);
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setgroups(0, NULL) != 0 || setgid(nobody) != 0 ||
            setuid(nobody) != 0)
            _exit(1);
        fcntl(plants[1], F_SETFL, O_NONBLOCK);
        for (;;) {
            unlink("out.icns");
            if (symlink("victim", "out.icns") == 0 &&
                write(plants[1], "!", 1) < 0) {
                // the count is only a report
            }
        }
    }
    close(plants[1]);
    fcntl(plants[0], F_SETFL, O_NONBLOCK);

    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    const std::string err = root + "/stderr";
    long planted = 0;
    char buf[4096];
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(run(work, c, root + "/stdout", err), 0);
        EXPECT_EQ(slurp(err), "");
        for (ssize_t n; (n = read(plants[0], buf, sizeof buf)) > 0;)
            planted += n;
    }
    kill(attacker, SIGKILL);
    waitpid(attacker, NULL, 0);
    close(plants[0]);

    EXPECT_EQ(slurp("victim"), victim);
    struct stat st;
    ASSERT_EQ(lstat("out.icns", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file(slurp("out.icns")),
              file(icns(pattern(3 << 20, 8), pattern(3 << 20, 9))));
    if (planted == 0)
        GTEST_SKIP() << "the attacker never planted a link: nothing shown";
    std::printf("the attacker planted %ld links in 30 runs\n", planted);
}

// Runs the command in the working folder with args and checks its exit
// status, standard error (CR LF allowed from Windows) and empty output.
void
expect_run(const std::string &root, std::vector<std::string> args, int status,
           const std::string &err)
{
    Ctx c;
    c.args = std::move(args);
    int got_status = run(".", c, root + "/stdout", root + "/stderr");
    std::string got = slurp(root + "/stderr");
    if (windows() && wine_fault_at(got) != std::string::npos) {
        printf("note: wine reported a crash, running once more\n");
        got_status = run(".", c, root + "/stdout", root + "/stderr");
        got = slurp(root + "/stderr");
    }
    EXPECT_EQ(got_status, status);
    EXPECT_EQ(windows() ? without_cr(got) : got, err);
    EXPECT_EQ(slurp(root + "/stdout"), "");
}

// Names beyond any one code page reach the files they name, and messages
// spell them in UTF-8. (On a Windows console they go out as characters;
// these runs write into a file, since the emulator's console cannot show
// them all.)
class Names : public Folder, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(Names, name_reaches_its_file)
{
    const std::string n = GetParam();
    const std::string in1 = n + "1.png", in2 = n + "2.png", out = n + ".icns";
    put(in1, png_a);
    put(in2, png_b);
    Tree want = snapshot(".");

    expect_run(root, {out, in1, in2}, 0, "");
    want[out] = file(icns(png_a, png_b));
    EXPECT_EQ(snapshot("."), want) << "made exactly that name";

    put(in1, png_b);
    want[in1] = file(png_b);
    expect_run(root, {out, in1, in2}, 0, "");
    want[out] = file(icns(png_b, png_b));
    EXPECT_EQ(snapshot("."), want) << "replaced the old output";

    const std::string missing = n + "3.png";
    expect_run(root, {"x.icns", in1, missing}, 255,
               "Missing file " + missing + "!\n");

    ASSERT_EQ(link(in2.c_str(), (n + "4.icns").c_str()), 0);
    want[n + "4.icns"] = want[in2];
    for (const std::string &alias : {in1, "./" + in2, n + "4.icns"})
        expect_run(root, {alias, in1, in2}, 255,
                   "Refusing to overwrite input " + alias + "!\n");
    EXPECT_EQ(snapshot("."), want) << "inputs untouched";
}

const char *const names[] = {"\xC3\xA9", "\xCE\xA9\xD0\xB6",
                             "\xE5\x9B\xBE\xE6\xA0\x87", "\xF0\x9F\x99\x82"};

std::string
name_label(const ::testing::TestParamInfo<const char *> &info)
{
    static const char *const labels[] = {"e_acute", "omega_zhe", "chinese",
                                         "emoji"};
    return labels[info.index];
}

INSTANTIATE_TEST_SUITE_P(Utf8, Names, ::testing::ValuesIn(names), name_label);

// A best-fit conversion would turn these names into their decoys.
TEST_F(Folder, decoys_of_a_best_fit_untouched)
{
    put("Ox.png", "decoy");
    put("Oy.icns", "decoy");
    put("\xCE\xA9x.png", png_a);
    put("b.png", png_b);
    Tree want = snapshot(".");
    expect_run(root, {"\xCE\xA9y.icns", "\xCE\xA9x.png", "b.png"}, 0, "");
    want["\xCE\xA9y.icns"] = file(icns(png_a, png_b));
    EXPECT_EQ(snapshot("."), want);
}

// The new output has the permissions a plain create gives, whatever those
// of the file it replaces.
TEST_F(Folder, new_output_takes_the_umask)
{
    if (windows())
        GTEST_SKIP() << "POSIX permissions";
    put("a.png", png_a);
    put("b.png", png_b);
    for (mode_t mask : {022u, 027u, 077u}) {
        put("out.icns", old_icon);
        ASSERT_EQ(chmod("out.icns", 0755), 0);
        Ctx c;
        c.args = {"out.icns", "a.png", "b.png"};
        c.mask = mask;
        ASSERT_EQ(run(work, c, root + "/stdout", root + "/stderr"), 0);
        struct stat st;
        ASSERT_EQ(stat("out.icns", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
}

// Returns whether fd, the reading end of a pipe, has reached its end.
bool
ended(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A reader polling the output while the command replaces it, again and
// again, always finds an icon there, and a whole one: the old or the new.
TEST_F(Folder, reader_never_finds_the_icon_missing_or_partial)
{
    const std::string a[2] = {pattern(1 << 20, 10), pattern(2 << 20, 12)};
    const std::string b[2] = {pattern(2 << 20, 11), pattern(1 << 20, 13)};
    const std::string whole[2] = {icns(a[0], b[0]), icns(a[1], b[1])};
    for (int i = 0; i < 2; i++) {
        put("a" + std::to_string(i) + ".png", a[i]);
        put("b" + std::to_string(i) + ".png", b[i]);
    }
    expect_run(root, {"out.icns", "a0.png", "b0.png"}, 0, "");

    int stop[2], counts[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(counts), 0);
    // The reader's polls so far, for the runs to go on until there are
    // enough of them, however fast either side is.
    void *shared = mmap(NULL, sizeof(long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    volatile long *polls = static_cast<volatile long *>(shared);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(stop[1]);
        long n[3] = {0, 0, 0}; // polls, missing, partial
        for (; !ended(stop[0]); *polls = ++n[0]) {
            if (access("out.icns", F_OK) != 0)
                n[1]++;
            else if (const std::string got = slurp("out.icns");
                     got != whole[0] && got != whole[1])
                n[2]++;
        }
        _exit(write(counts[1], n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(stop[0]);
    close(counts[1]);
    int runs = 1;
    for (; runs <= 30 || (*polls < 100 && runs <= 1000); runs++) {
        const std::string k = std::to_string(runs % 2);
        expect_run(root, {"out.icns", "a" + k + ".png", "b" + k + ".png"}, 0,
                   "");
    }
    close(stop[1]);
    long n[3] = {0, 0, 0};
    EXPECT_EQ(read(counts[0], n, sizeof n), ssize_t(sizeof n));
    close(counts[0]);
    waitpid(reader, NULL, 0);
    munmap(shared, sizeof(long));
    EXPECT_GE(n[0], 100) << "the reader hardly ran, in " << runs << " runs";
    EXPECT_EQ(n[1], 0) << "polls that found no icon, of " << n[0];
    EXPECT_EQ(n[2], 0) << "polls that found part of one, of " << n[0];
}

// Another user who swaps a FIFO and a link to a victim, back and forth, at
// the output path in a folder of theirs, never gets the victim written:
// neither through that path, nor through a link of root's that leads there.
TEST_F(Folder, swapped_fifo_and_link_never_write_the_victim)
{
    if (windows())
        GTEST_SKIP() << "POSIX links, FIFOs and users";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    const std::string victim = "precious", precious = work + "/victim";
    put("victim", victim);
    put("a.png", pattern(1000, 14));
    put("b.png", pattern(2000, 15));
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(chown("shared", nobody, nobody), 0);
    ASSERT_EQ(symlink("shared/out.icns", "mine.icns"), 0);

    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setgroups(0, NULL) != 0 || setgid(nobody) != 0 ||
            setuid(nobody) != 0 || chdir("shared") != 0)
            _exit(1);
        int drain = -1;
        char buf[65536];
        for (;;) {
            struct stat p, q;
            const bool fine = lstat("out.icns", &p) == 0 &&
                              lstat("spare", &q) == 0 &&
                              ((S_ISFIFO(p.st_mode) && S_ISLNK(q.st_mode)) ||
                               (S_ISLNK(p.st_mode) && S_ISFIFO(q.st_mode)));
            if (!fine) { // the command put a file in place: start again
                unlink("out.icns");
                unlink("spare");
                if (drain >= 0)
                    close(drain);
                drain = -1;
                // Root's next file may land in between: then try again.
                if (mkfifo("out.icns", 0666) != 0 ||
                    (drain = open("out.icns", O_RDONLY | O_NONBLOCK)) < 0 ||
                    symlink(precious.c_str(), "spare") != 0)
                    continue;
            }
            renameat2(AT_FDCWD, "out.icns", AT_FDCWD, "spare", RENAME_EXCHANGE);
            while (read(drain, buf, sizeof buf) > 0) {
            }
        }
    }

    Ctx c;
    int runs = 0;
    const time_t end = time(NULL) + 5;
    for (; runs < 400 && time(NULL) < end; runs++) {
        c.args = {runs % 2 ? "mine.icns" : "shared/out.icns", "a.png", "b.png"};
        const int status = run(".", c, root + "/stdout", root + "/stderr");
        ASSERT_NE(status, -2) << "a run did not end";
    }
    kill(attacker, SIGKILL);
    int status;
    waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the attacker gave up: " << status;
    EXPECT_TRUE(slurp("victim") == victim)
        << "the victim was written, in " << runs << " runs";
}

// A path as long as the system allows is replaced, old file and all, though
// the new file's name beside it is longer.
TEST_F(Folder, output_path_of_4090_bytes_replaced)
{
    if (windows())
        GTEST_SKIP() << "Linux's path limit";
    put("a.png", png_a);
    put("b.png", png_b);
    std::string dir;
    while (dir.size() < 3900) {
        dir += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string out = dir + std::string(4090 - dir.size(), 'n');
    ASSERT_EQ(out.size(), 4090u);
    put(out, old_icon);
    expect_run(root, {out, "a.png", "b.png"}, 0, "");
    EXPECT_EQ(slurp(out), icns(png_a, png_b));
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.' || e->d_name[1] > '.';
    closedir(d);
    EXPECT_EQ(entries, 1) << "a stray beside the output";
}

// A FIFO at the output path is written where it stands, whether its reader
// comes first (the open need not wait; the writes, more than the pipe holds,
// must) or last (the open waits for it).
TEST_F(Folder, fifo_at_output_written_where_it_stands)
{
    if (windows())
        GTEST_SKIP() << "POSIX FIFOs";
    const std::string big = pattern(1 << 20, 16);
    put("a.png", png_a);
    put("b.png", big);
    ASSERT_EQ(mkfifo("out.icns", 0644), 0);
    for (bool reader_first : {true, false}) {
        SCOPED_TRACE(reader_first ? "reader first" : "reader last");
        Ctx c;
        c.args = {"out.icns", "a.png", "b.png"};
        int fd = -1;
        if (reader_first)
            fd = open("out.icns", O_RDONLY | O_NONBLOCK);
        const pid_t pid = spawn(".", c, root + "/stdout", root + "/stderr");
        ASSERT_GT(pid, 0);
        if (!reader_first) {
            usleep(100000); // by now the command waits in its open
            fd = open("out.icns", O_RDONLY | O_NONBLOCK);
        }
        ASSERT_GE(fd, 0);
        // Until a writer has come and gone, poll waits rather than ends.
        std::string got;
        char buf[65536];
        for (struct pollfd p = {fd, POLLIN, 0}; poll(&p, 1, 20000) == 1;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                break;
            if (n > 0)
                got.append(buf, size_t(n));
        }
        close(fd);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << " " << slurp(root + "/stderr");
        EXPECT_TRUE(got == icns(png_a, big)) << got.size() << " bytes";
        struct stat st;
        ASSERT_EQ(lstat("out.icns", &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// Whether a process started from here can run with its addresses not
// randomised.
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

// A link planted at the very name the new file is to take is never
// followed. The name is foreseen by a first run, with the clock held still
// and the addresses not randomised, and the second run meets the plant at
// its first try.
TEST_F(Folder, link_at_the_foreseen_new_name_never_followed)
{
    if (fault_lib().empty())
        GTEST_SKIP() << "faults are injected only into a native Linux build";
    if (!layout_can_be_fixed())
        GTEST_SKIP() << "address randomisation cannot be turned off here";
    put("a.png", png_a);
    put("b.png", png_b);
    put("victim", "precious");
    put("out.icns", old_icon);
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    c.clock = "1700000000";
    c.fixed_layout = true;
    c.log = root + "/fault.log";
    ASSERT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
    const std::vector<std::string> foreseen = creates(c);
    ASSERT_EQ(foreseen.size(), 1u);

    put("out.icns", old_icon);
    ASSERT_EQ(symlink("victim", foreseen[0].c_str()), 0);
    Tree want = snapshot(".");
    want["out.icns"] = file(icns(png_a, png_b));
    ASSERT_EQ(unlink(c.log.c_str()), 0);
    EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
    const std::vector<std::string> made = creates(c);
    if (made.empty() || made[0] != foreseen[0])
        GTEST_SKIP() << "the name was not foreseen";
    EXPECT_EQ(made.size(), 2u) << "one more name after the planted one";
    EXPECT_EQ(snapshot("."), want);
}

// An empty old file, rewritten in place under a file size limit of 0, is
// opened all the same: the first write fails, and the run says so. Its
// message goes through a FIFO, which no such limit holds.
TEST_F(Folder, empty_old_file_in_place_under_a_size_limit_of_0_fails_saying_so)
{
    if (windows() || !runner().empty())
        GTEST_SKIP() << "resource limits on a native command";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    put("a.png", png_a);
    put("b.png", png_b);
    ASSERT_EQ(mkdir("shut", 0755), 0);
    put("shut/out.icns", "");
    ASSERT_EQ(chown("shut/out.icns", nobody, nobody), 0);
    Ctx c;
    c.args = {"shut/out.icns", "a.png", "b.png"};
    c.as_nobody = true;
    c.fsize = 0;
    ASSERT_TRUE(ready_for_nobody(root, c));
    const std::string err = root + "/stderr.fifo";
    ASSERT_EQ(mkfifo(err.c_str(), 0600), 0);
    const int reader = open(err.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(run(".", c, root + "/stdout", err), 255);
    char buf[4096];
    const ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0),
              "Failed to write shut/out.icns!\n");
    EXPECT_EQ(slurp("shut/out.icns"), "");
}

// Makes dir a root for the command: the system's programs and libraries
// bound into it, /proc mounted, the command copied to /quorrel. For the
// child of a private mount namespace; returns whether all of it could be.
bool
root_for_the_command(const std::string &dir)
{
    static const char *const tops[] = {"usr",   "bin",    "lib", "lib64",
                                       "lib32", "libx32", "sbin"};
    for (const char *top : tops) {
        const std::string host = std::string("/") + top, in = dir + host;
        struct stat st;
        char text[4096];
        if (lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            const ssize_t n = readlink(host.c_str(), text, sizeof text - 1);
            if (n <= 0)
                return false;
            text[n] = '\0';
            if (symlink(text, in.c_str()) != 0)
                return false;
        } else if (mkdir(in.c_str(), 0755) != 0 ||
                   mount(host.c_str(), in.c_str(), NULL, MS_BIND | MS_REC,
                         NULL) != 0) {
            return false;
        }
    }
    const std::string proc = dir + "/proc";
    put(dir + "/quorrel", slurp(binary()));
    return mkdir(proc.c_str(), 0555) == 0 &&
           mount("proc", proc.c_str(), "proc", 0, NULL) == 0 &&
           chmod((dir + "/quorrel").c_str(), 0755) == 0;
}

// An output in the root folder: its new file is made there too, not in
// the working folder, which may lie on another file system. Run in a
// root of the case's own, the working folder a file system of its own.
TEST_F(Folder, output_in_the_root_folder_made_there)
{
    if (windows() || !runner().empty())
        GTEST_SKIP() << "a native command, in a root of its own";
    if (geteuid() != 0 || !mounts_can_be_private())
        GTEST_SKIP() << "needs root and mount namespaces";
    ASSERT_EQ(mkdir("root", 0755), 0);
    ASSERT_EQ(mkdir("root/work", 0755), 0);
    const std::string dir = work + "/root";
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) < 0 || !private_mounts() ||
            mount("tmpfs", "root/work", "tmpfs", 0, "size=1m") != 0 ||
            !root_for_the_command(dir) || chroot(dir.c_str()) != 0 ||
            chdir("/work") != 0)
            _exit(120);
        put("a.png", png_a);
        put("b.png", png_b);
        execl("/quorrel", "quorrel", "/out.icns", "a.png", "b.png", (char *)0);
        _exit(121);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 120)
        GTEST_SKIP() << "no root of the case's own can be made here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << slurp("err");
    EXPECT_EQ(slurp("root/out.icns"), icns(png_a, png_b));
}

// Where every name tried beside the output is taken, the last by a file
// of someone else's, and the rewrite in place then fails, that file is left
// alone: the run removes only what it made. The names are foreseen as
// above, every try made to fail by a first run.
TEST_F(Folder, file_at_the_last_taken_name_kept_when_the_rewrite_fails)
{
    if (fault_lib().empty())
        GTEST_SKIP() << "faults are injected only into a native Linux build";
    if (!layout_can_be_fixed())
        GTEST_SKIP() << "address randomisation cannot be turned off here";
    put("a.png", png_a);
    put("b.png", png_b);
    put("out.icns", old_icon);
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    c.clock = "1700000000";
    c.fixed_layout = true;
    c.fault = named_only + ",openat_excl:1-*:EEXIST,fwrite:1-*:EIO";
    c.log = root + "/fault.log";
    ASSERT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 255);
    const std::vector<std::string> foreseen = creates(c);
    ASSERT_EQ(foreseen.size(), 100u);

    put("out.icns", old_icon);
    put(foreseen.back(), "someone else's");
    Tree want = snapshot(".");
    want.erase("out.icns");
    ASSERT_EQ(unlink(c.log.c_str()), 0);
    EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 255);
    if (creates(c) != foreseen)
        GTEST_SKIP() << "the names were not foreseen";
    EXPECT_EQ(slurp(root + "/stderr"), "Failed to write out.icns!\n");
    EXPECT_EQ(snapshot("."), want);
}

// Over an old icon, a kill just before the rename is the one moment that
// leaves the new file: whole, under its name beside the output, with the
// old icon in place. Where the new file is named once whole, every signal
// but SIGKILL is held then; on Windows, where it is marked for deletion
// until its move, the mark is lifted then.
TEST_F(Folder, kill_just_before_the_rename_leaves_the_whole_new_file)
{
    if (!faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    put("a.png", png_a);
    put("b.png", png_b);
    put("out.icns", old_icon);
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    c.fault = "renameat:1:SIGKILL";
    c.log = root + "/fault.log";
    int sig = 0;
    const int status = run(".", c, root + "/stdout", root + "/stderr", &sig);
    EXPECT_EQ(status, windows() ? 128 + SIGKILL : -1);
    EXPECT_EQ(sig, windows() ? 0 : SIGKILL);
    const std::vector<std::string> made = creates(c);
    ASSERT_EQ(made.size(), 1u) << slurp(c.log);
    Tree want = {{"a.png", file(png_a)},
                 {"b.png", file(png_b)},
                 {"out.icns", file(old_icon)},
                 {made[0], file(icns(png_a, png_b))}};
    EXPECT_EQ(snapshot("."), want);
}

// On Windows a named pipe at the output is written where it stands, opened
// once: its one instance goes to the icon, none to learning what it is.
TEST_F(Folder, named_pipe_at_the_output_written_through_its_one_instance)
{
    if (!windows())
        GTEST_SKIP() << "Windows's named pipes";
    const std::string bin = binary();
    const std::string server =
        bin.substr(0, bin.rfind('/') + 1) + "tests/win_pipe.exe";
    if (access(server.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no win_pipe.exe beside the command's tests";
    put("a.png", png_a);
    put("b.png", png_b);
    const std::string name = "quorrel-test-" + std::to_string(getpid());
    std::vector<std::string> words = runner();
    for (const std::string &w :
         {server, name, std::string("ready"), std::string("got")})
        words.push_back(w);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(122);
    }
    ASSERT_GT(pid, 0);
    for (int ms = 0; ms < 20000 && access("ready", F_OK) != 0; ms += 10)
        usleep(10000);
    Ctx c;
    c.args = {"\\\\.\\pipe\\" + name, "a.png", "b.png"};
    EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
    EXPECT_EQ(slurp(root + "/stderr"), "");
    int status = -1;
    for (int ms = 0; ms < 20000 && waitpid(pid, &status, WNOHANG) == 0;
         ms += 10)
        usleep(10000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file(slurp("got")), file(icns(png_a, png_b)));
}

// A new icon in a folder whose files take its group takes it too, made
// there from the first, as one written in place would.
TEST_F(Folder, new_file_takes_the_group_of_its_folder)
{
    if (windows())
        GTEST_SKIP() << "POSIX groups";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the folder another group";
    put("a.png", png_a);
    put("b.png", png_b);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(chown("sub", uid_t(-1), nobody), 0);
    ASSERT_EQ(chmod("sub", 02775), 0);
    Ctx c;
    c.args = {"sub/out.icns", "a.png", "b.png"};
    ASSERT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
    struct stat st;
    ASSERT_EQ(stat("sub/out.icns", &st), 0);
    EXPECT_EQ(st.st_gid, gid_t(nobody));
    EXPECT_EQ(slurp("sub/out.icns"), icns(png_a, png_b));
}

// Runs started together on one output all succeed, and leave one of their
// icons there, whole: on Windows, where another run may hold the old file
// for a moment, as well as elsewhere.
TEST_F(Folder, runs_at_once_on_one_output_all_succeed)
{
    std::vector<std::string> icons;
    for (int i = 0; i < 8; i++) {
        const std::string a = pattern(20000 + size_t(i), unsigned(20 + i));
        put("a" + std::to_string(i) + ".png", a);
        icons.push_back(icns(a, png_b));
    }
    put("b.png", png_b);
    for (int round = 0; round < 4; round++) {
        std::vector<pid_t> runs;
        for (int i = 0; i < 8; i++) {
            Ctx c;
            c.args = {"out.icns", "a" + std::to_string(i) + ".png", "b.png"};
            const std::string n = std::to_string(i);
            runs.push_back(
                spawn(".", c, root + "/stdout" + n, root + "/stderr" + n));
        }
        for (size_t i = 0; i < runs.size(); i++) {
            int status;
            ASSERT_EQ(waitpid(runs[i], &status, 0), runs[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "run " << i << " of round " << round << ": " << status << " "
                << slurp(root + "/stderr" + std::to_string(i));
        }
        const std::string got = slurp("out.icns");
        EXPECT_NE(std::find(icons.begin(), icons.end(), got), icons.end())
            << "no whole icon after round " << round;
    }
    EXPECT_EQ(entry_with_prefix(".out.icns."), "") << "a stray";
}

} // namespace
