// The promises under every fault, as SQLite's I/O-error and crash loops
// prove its own: for each situation that may stand at the output path, a
// run that succeeds is traced first, through the fault library; then the
// run is made again once for each call it made, that call failing with
// each error it can return, then with that error from there on, as a disk
// gone bad does; and once for each call with a signal that ends a process
// delivered just before it (on Windows a kill, or a console's Ctrl+C).
// After every run the manual's promises are checked:
//
//   - nothing but the output path's own file and the command's new file
//     changed: inputs, links and their targets, other hard links, devices
//     and FIFOs are the same files, with the same contents;
//   - the output path holds the old icon or the new one, whole; nothing
//     after a reported failure; an empty file where a signal met a rewrite
//     in place; part of the icon only after SIGKILL;
//   - no new file .NAME.XXXXXX is left, but after SIGKILL;
//   - exit status 0 only with the new icon at the path, or sent whole
//     into the stream; "Failed to write" exactly where a write was made;
//   - a caller's descriptor has its flags back.
//
// It prints each promise broken, with the situation, the fault and the
// call it met, and one line for the whole: "sweep (SYSTEM): N runs in M
// situations, K promises broken". QUORREL_SWEEP=full delivers every signal
// at every call, where by default each call meets SIGKILL, the two the C
// library keeps for itself, and three others in turn; QUORREL_SWEEP_ONLY
// runs the situations whose names hold its text; QUORREL_SWEEP_JOBS sets
// how many situations run at once (2).

#include "cli/harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

// What a run does at the output, when nothing fails.
enum Kind {
    NEW_FILE, // a new file takes the path's place
    STREAM,   // the path stands, and the icon goes through it
    REFUSED,  // the path stands, and nothing is written
};

// Where a stream's bytes are seen.
enum Sink {
    NO_SINK,  // nowhere: a device that swallows them
    AT_FIFO,  // the case's FIFO, read by the harness
    AT_STDOUT // the command's standard output
};

struct Situation {
    const char *name;
    unsigned needs;
    Kind kind;
    Sink sink;
    const char *path; // the entry of the work folder that is the output
    void (*setup)(Ctx &);
};

// An old icon at path, and the inputs.
void
old_file_at(Ctx &c, const std::string &path)
{
    two_pngs(c);
    put(path, old_icon);
    c.args[0] = path;
}

// A memory device of Linux made at name, as harness's device() makes one.
void
null_device(Ctx &c, const char *name)
{
    device(c, name, 3);
}

// As the user nobody, in a folder that user may reach.
void
as_nobody(Ctx &c)
{
    c.as_nobody = true;
}

// A /dev of the case's own, with stdout a link to fd/1 and fd a link to
// /proc/self/fd, as OpenRC lays it.
void
openrc_dev(Ctx &c)
{
    two_pngs(c);
    c.args[0] = "/dev/stdout";
    ASSERT_EQ(mkdir("dev", 0755), 0);
    ASSERT_EQ(symlink("/proc/self/fd", "dev/fd"), 0);
    ASSERT_EQ(symlink("fd/1", "dev/stdout"), 0);
    c.dev = "dev";
}

const Situation unix_situations[] = {
    {"nothing", 0, NEW_FILE, NO_SINK, "out.icns", two_pngs},
    {"file", 0, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) { old_file_at(c, "out.icns"); }},
    {"file_in_a_subfolder", 0, NEW_FILE, NO_SINK, "sub/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("sub", 0755), 0);
         old_file_at(c, "sub/out.icns");
     }},
    {"file_with_another_name", 0, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         ASSERT_EQ(link("out.icns", "other.icns"), 0);
     }},
    {"file_named_from_the_start", POSIX, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.fault = named_only;
     }},
    {"file_rewritten_in_place", FAULT, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.fault = "renameat:1-*:EXDEV";
     }},
    {"file_in_a_folder_that_may_not_be_written", POSIX | ROOT, NEW_FILE,
     NO_SINK, "shut/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("shut", 0755), 0);
         old_file_at(c, "shut/out.icns");
         ASSERT_EQ(chown("shut/out.icns", nobody, nobody), 0);
         as_nobody(c);
     }},
    {"own_link_to_a_file", POSIX, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         two_pngs(c);
         put("target", "the link's target");
         ASSERT_EQ(symlink("target", "out.icns"), 0);
     }},
    {"own_link_to_a_fifo", POSIX, STREAM, AT_FIFO, "out.icns",
     [](Ctx &c) {
         fifo_with_reader(c, "pipe");
         ASSERT_EQ(symlink("pipe", "out.icns"), 0);
     }},
    {"own_link_to_a_device", POSIX, STREAM, NO_SINK, "out.icns",
     [](Ctx &c) {
         two_pngs(c);
         null_device(c, "null");
         ASSERT_EQ(symlink("null", "out.icns"), 0);
     }},
    {"another_users_link", POSIX | ROOT, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         two_pngs(c);
         put("target", "the link's target");
         ASSERT_EQ(symlink("target", "out.icns"), 0);
         ASSERT_EQ(lchown("out.icns", other, other), 0);
     }},
    {"own_link_to_a_device_in_a_folder_that_may_not_be_searched", POSIX | ROOT,
     REFUSED, NO_SINK, "mine/out.icns",
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("shut", 0700), 0);
         null_device(c, "shut/null");
         ASSERT_EQ(mkdir("mine", 0755), 0);
         ASSERT_EQ(chown("mine", nobody, nobody), 0);
         ASSERT_EQ(symlink("../shut/null", "mine/out.icns"), 0);
         ASSERT_EQ(lchown("mine/out.icns", nobody, nobody), 0);
         c.args[0] = "mine/out.icns";
         as_nobody(c);
     }},
    {"fifo", POSIX, STREAM, AT_FIFO, "out.icns",
     [](Ctx &c) { fifo_with_reader(c, "out.icns"); }},
    {"device", POSIX, STREAM, NO_SINK, "out.icns",
     [](Ctx &c) {
         two_pngs(c);
         null_device(c, "out.icns");
     }},
    {"sticky_folders_foreign_file", POSIX | ROOT, NEW_FILE, NO_SINK,
     "sticky/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("sticky", 01777), 0);
         ASSERT_EQ(chmod("sticky", 01777), 0);
         old_file_at(c, "sticky/out.icns");
         ASSERT_EQ(chown("sticky/out.icns", other, other), 0);
     }},
    {"descriptor_a_pipe", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/fd/1";
         c.out_pipe = true;
     }},
    {"descriptor_a_pipe_named_with_a_dot", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/proc/self/./fd/1";
         c.out_pipe = true;
     }},
    {"descriptor_a_socket_named_with_two_slashes", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "//dev/fd/1";
         c.out_socket = true;
     }},
    {"descriptor_a_file", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/proc/self/fd/1";
         c.out_before = old_icon;
     }},
    {"descriptor_non_blocking", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/./fd/1";
         c.out_nonblock = true;
     }},
    {"proc_hidden_file", MOUNTS, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.hide_proc = true;
     }},
    {"proc_hidden_descriptor", MOUNTS, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/fd/1";
         c.hide_proc = true;
     }},
    {"dev_as_openrc_lays_it", BIND, STREAM, AT_STDOUT, "", openrc_dev},
    {"dev_as_openrc_lays_it_proc_hidden", BIND | MOUNTS, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         openrc_dev(c);
         c.hide_proc = true;
     }},
    {"dev_as_macos_lays_it", BIND, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/stdout";
         ASSERT_EQ(mkdir("dev", 0755), 0);
         ASSERT_EQ(mkdir("dev/fd", 0755), 0);
         ASSERT_EQ(symlink("fd/1", "dev/stdout"), 0);
         c.dev = "dev";
         c.dev_fd_folder = true;
     }},
};

// ---- What a folder holds, and who each entry is. ----

// Each entry of the folder and its subfolders, by relative path: its kind,
// contents and identity.
struct Entry {
    std::string what; // as harness's snapshot tells it, FIFOs too
    std::string bytes;
    dev_t dev = 0;
    ino_t ino = 0;
};
using Entries = std::map<std::string, Entry>;

void
walk(const std::string &dir, const std::string &prefix, Entries &t)
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name, rel = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        Entry &en = t[rel];
        en.dev = st.st_dev;
        en.ino = st.st_ino;
        if (S_ISREG(st.st_mode)) {
            en.bytes = slurp(path);
            en.what = "file";
        } else if (S_ISDIR(st.st_mode)) {
            en.what = "dir";
            walk(path, rel + "/", t);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            en.what = "link to " + std::string(target, n > 0 ? size_t(n) : 0);
        } else if (S_ISCHR(st.st_mode)) {
            en.what = "char device " + std::to_string(major(st.st_rdev)) + ":" +
                      std::to_string(minor(st.st_rdev));
        } else if (S_ISFIFO(st.st_mode)) {
            en.what = "fifo";
        } else {
            en.what = "other";
        }
    }
    closedir(d);
}

Entries
entries(const std::string &dir)
{
    Entries t;
    walk(dir, "", t);
    return t;
}

// How an entry is told in a report: its kind, and its size if a file.
std::string
told(const Entry *e)
{
    if (e == nullptr)
        return "nothing";
    if (e->what != "file")
        return e->what;
    return "a file of " + std::to_string(e->bytes.size()) + " bytes";
}

// ---- The faults. ----

// The errors each call can return, as the fault library names the calls:
// those of Linux and those of the Windows build's command. A look at what
// stands somewhere is not told that nothing does (ENOENT): that is no
// failure, and the cases of what vanishes meanwhile are the suite's.
const std::map<std::string, std::vector<std::string>> errors = {
    {"openat", {"EACCES", "EIO", "EMFILE", "ENAMETOOLONG", "EINTR"}},
    {"openat_excl",
     {"ENOSPC", "EDQUOT", "EACCES", "EEXIST", "EIO", "EROFS", "ENAMETOOLONG"}},
    {"openat_tmpfile", {"EOPNOTSUPP", "ENOSPC", "EACCES", "EIO"}},
    {"stat", {"EACCES", "EIO", "ENAMETOOLONG"}},
    {"fstatat", {"EACCES", "EIO", "ENAMETOOLONG"}},
    {"fstat", {"EIO", "EOVERFLOW"}},
    {"fstatfs", {"EIO"}},
    {"readlinkat", {"EACCES", "EIO"}},
    {"linkat",
     {"ENOSPC", "EDQUOT", "EEXIST", "EPERM", "EXDEV", "EIO", "ENOENT",
      "ENAMETOOLONG"}},
    {"unlinkat", {"EIO", "EBUSY", "EPERM", "EACCES"}},
    {"renameat",
     {"ENOSPC", "EDQUOT", "EBUSY", "EXDEV", "EPERM", "EACCES", "EIO",
      "ENOENT"}},
    {"close", {"EIO", "EINTR", "ENOSPC"}},
    {"fdatasync", {"EIO", "ENOSPC", "EDQUOT", "EINVAL"}},
    {"fsync", {"EIO", "ENOSPC", "EINVAL"}},
    {"fcntl", {"EINVAL", "EMFILE", "EPERM"}},
    {"ftruncate", {"EIO", "EPERM", "EINTR"}},
    {"lseek", {"ESPIPE", "EINVAL"}},
    {"fdopen", {"ENOMEM", "EINVAL"}},
    {"fwrite", {"ENOSPC", "EIO", "EDQUOT", "EFBIG", "EPIPE", "EINTR"}},
    {"fflush", {"ENOSPC", "EIO", "EDQUOT", "EPIPE", "EINTR"}},
    {"fclose", {"EIO", "ENOSPC", "EDQUOT"}},
    {"fread", {"EIO"}},
    {"fseeko", {"ESPIPE", "EIO"}},
    {"ftello", {"ESPIPE", "EIO"}},
    {"sigaction", {"EINVAL"}},
    {"sigprocmask", {"EINVAL"}},
    // Windows's own
    {"attributes", {"EACCES", "EIO", "EBUSY"}},
    {"dup", {"EMFILE", "EACCES"}},
    {"fullpath", {"ENAMETOOLONG", "ENOMEM"}},
    {"mark", {"EACCES", "EIO"}},
    {"chmod", {"EACCES", "EIO"}},
    {"sleep", {}},
};

// The errors that stay from a call on, as a disk that has gone bad or full.
const char *const lasting[] = {"EIO", "ENOSPC"};

// Whether sig ends a process that leaves it as it is found.
bool
ends_a_process(int sig)
{
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return sig >= 1 && sig <= SIGRTMAX;
    }
}

// Whether the manual names sig among those that undo what the command has
// under way before it ends the process.
bool
undoes(int sig)
{
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
    case SIGSTKFLT:
        return true;
    default:
        // The real-time signals, the two that the C library keeps for
        // itself among them.
        return sig >= 32 && sig <= SIGRTMAX;
    }
}

// The signals delivered before the call numbered k: every one that ends a
// process, or SIGKILL, the C library's own two and three others in turn.
std::vector<int>
signals_before(int k, bool full)
{
    if (windows()) // a kill, and a console's Ctrl+C
        return {SIGKILL, SIGINT};
    std::vector<int> all;
    for (int sig = 1; sig <= SIGRTMAX; sig++)
        if (ends_a_process(sig))
            all.push_back(sig);
    if (full)
        return all;
    std::vector<int> some = {SIGKILL, 32, 33};
    for (size_t j = 0; j < 3; j++)
        some.push_back(all[(size_t(k) * 3 + j) % all.size()]);
    return some;
}

// One fault of a run: the rule for the fault library, and how it is told.
struct Fault {
    std::string rule;
    std::string told;
    int sig = 0;
};

// ---- The promises. ----

// Whether a is where b begins.
bool
prefix_of(const std::string &a, const std::string &b)
{
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

// The lines the command may print for a run of the two images into out:
// the loader's for either image, or the failure to write.
bool
allowed_message(const std::string &line, const std::string &out)
{
    if (line == "Failed to write " + out + "!")
        return true;
    for (const char *in : {"a.png", "b.png"}) {
        const std::string png = in;
        for (const char *head :
             {"Missing file ", "Failed to find end of ", "Failed to rewind "})
            if (line == head + png + "!")
                return true;
        const size_t n = line.size();
        if ((line.rfind("Invalid file size (", 0) == 0 ||
             line.rfind("Failed to allocate ", 0) == 0 ||
             line.rfind("Failed to read ", 0) == 0) &&
            n > png.size() + 1 &&
            line.compare(n - png.size() - 2, png.size() + 2, " " + png + "!") ==
                0)
            return true;
    }
    return false;
}

// What a run gave.
struct Outcome {
    int status = 0; // -1 if a signal ended it
    int sig = 0;
    std::string err, stream;
    Entries after;
    std::vector<std::string> calls; // as traced, " failed" after a failed one
    bool flags_back = true;
};

// Whether the run's trace holds a call named name, failed if asked.
bool
called(const Outcome &o, const std::string &name, bool failed = false)
{
    const std::string f = name + " failed";
    return std::any_of(
        o.calls.begin(), o.calls.end(),
        [&](const std::string &c) { return c == f || (!failed && c == name); });
}

// Whether a call failed before the inputs were read: while the command
// found what stands at the output path, which it cannot then remove.
bool
failed_finding(const Outcome &o)
{
    for (const std::string &c : o.calls) {
        if (c == "fseeko" || c == "fseeko failed")
            return false;
        if (c.size() > 7 && c.compare(c.size() - 7, 7, " failed") == 0)
            return true;
    }
    return false;
}

// Whether the run's trace holds a call named name that did not fail.
bool
made(const Outcome &o, const std::string &name)
{
    return std::find(o.calls.begin(), o.calls.end(), name) != o.calls.end();
}

// Whether a call named in names failed in the run.
bool
any_failed(const Outcome &o, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (called(o, name, true))
            return true;
    return false;
}

// The new file's name beside the output: .NAME.XXXXXX in its folder.
bool
new_file_name(const std::string &entry, const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = "." + path.substr(dir.size()) + ".";
    return entry.size() == dir.size() + base.size() + 6 &&
           entry.compare(0, dir.size() + base.size(), dir + base) == 0;
}

// Checks the promises for a run of situation s: the entries before, and
// the outcome of a run with a fault, if faulty. Returns each promise
// broken, told in a line.
std::vector<std::string>
broken_promises(const Situation &s, const Ctx &c, const Entries &before,
                const Outcome &o, bool faulty)
{
    std::vector<std::string> broken;
    const std::string icon = icns(png_a, png_b), out = c.args[0];
    const bool killed = o.status == -1;
    // Signals that nothing undoes: SIGKILL, and those of a process's own
    // faults, which are not caught.
    const bool unstoppable = killed && !undoes(o.sig);
    const bool in_place_begun = made(o, "ftruncate");
    auto say = [&](const std::string &what) { broken.push_back(what); };

    // Exit status and message.
    bool loader = false, failed_write = false;
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);) {
        if (!allowed_message(line, out))
            say("printed \"" + line + "\"");
        else if (line == "Failed to write " + out + "!")
            failed_write = true;
        else
            loader = true;
    }
    if (o.status == 0 && !o.err.empty())
        say("exit status 0 with a message");
    if (!killed && o.status != 0 && o.status != 255)
        say("exit status " + std::to_string(o.status));
    if (o.status == 255 && !loader && s.kind != REFUSED &&
        failed_write != called(o, "fwrite"))
        say(failed_write ? "\"Failed to write\" where nothing was written"
                         : "no \"Failed to write\" where a write was made");
    if (s.kind == REFUSED && o.status == 0)
        say("exit status 0 where nothing may be written");
    if (!faulty && s.kind != REFUSED && o.status != 0)
        say("failed, with nothing failing, exit status " +
            std::to_string(o.status) + (o.err.empty() ? "" : ": " + o.err));

    // Every entry but the output's own, and the new file's, as it was; but
    // the other names of a file rewritten in place see what it holds.
    const auto out_was = before.find(s.path);
    for (const auto &[name, was] : before) {
        if (s.kind == NEW_FILE && name == s.path)
            continue;
        if (s.kind == NEW_FILE && out_was != before.end() &&
            out_was->second.what == "file" && was.dev == out_was->second.dev &&
            was.ino == out_was->second.ino && in_place_begun) {
            const auto now = o.after.find(name), out_now = o.after.find(s.path);
            if (now == o.after.end() || now->second.ino != was.ino ||
                (out_now != o.after.end() && out_now->second.ino == was.ino &&
                 out_now->second.bytes != now->second.bytes))
                say(name +
                    ", another name of the file rewritten in place, "
                    "is " +
                    told(now == o.after.end() ? nullptr : &now->second));
            continue;
        }
        auto now = o.after.find(name);
        if (now == o.after.end())
            say(name + " removed");
        else if (now->second.what != was.what || now->second.bytes != was.bytes)
            say(name + " changed from " + told(&was) + " to " +
                told(&now->second));
        else if (now->second.dev != was.dev || now->second.ino != was.ino)
            say(name + " replaced by another " + was.what);
    }
    for (const auto &[name, now] : o.after) {
        if (before.count(name) || (s.kind == NEW_FILE && name == s.path))
            continue;
        const bool new_file = *s.path != '\0' && new_file_name(name, s.path);
        if (!new_file)
            say(name + " made");
        // A removal the system refused, or that could not make sure the
        // file is still the new one, leaves it.
        else if (!unstoppable &&
                 !any_failed(o, {"unlinkat", "fstat", "fstatat"}))
            say("the new file " + name + " left");
        else if (now.what != "file" || !prefix_of(now.bytes, icon))
            say("the new file " + name + " left holding " + told(&now));
    }

    // The output path.
    if (s.kind == NEW_FILE) {
        const auto was_it = before.find(s.path), now_it = o.after.find(s.path);
        const Entry *was = was_it == before.end() ? nullptr : &was_it->second;
        const Entry *now = now_it == o.after.end() ? nullptr : &now_it->second;
        const bool is_new =
            now != nullptr && now->what == "file" && now->bytes == icon;
        const bool is_old = was != nullptr && now != nullptr &&
                            now->what == was->what && now->bytes == was->bytes;
        const bool is_empty =
            now != nullptr && now->what == "file" && now->bytes.empty();
        const bool is_part = now != nullptr && now->what == "file" &&
                             prefix_of(now->bytes, icon);
        // A removal that the system refused, or could not check, leaves
        // what stood there.
        const bool kept =
            (windows()
                 ? any_failed(o, {"openat", "fstat", "chmod", "mark"})
                 : any_failed(o, {"unlinkat", "fstatat", "stat", "fstat"})) ||
            (failed_finding(o) && !loader && !failed_write);
        bool ok;
        if (o.status == 0)
            ok = is_new;
        else if (!killed)
            ok = now == nullptr || (kept && (is_old || is_empty || is_part));
        else if (!unstoppable)
            ok = is_old || is_new || (was == nullptr && now == nullptr) ||
                 (in_place_begun && is_empty);
        else
            ok = is_old || is_new || (was == nullptr && now == nullptr) ||
                 (in_place_begun && is_part);
        if (!ok)
            say(out + " holds " + told(now) +
                (was ? ", was " + told(was) : ""));
    }

    // What went into a stream.
    if (s.kind == STREAM && s.sink != NO_SINK) {
        const bool whole = o.stream == icon;
        const bool part = prefix_of(o.stream, icon);
        // A file behind a descriptor is emptied after a failure, or a
        // signal that undoes, once it was opened; a pipe keeps what went
        // through.
        const bool file_behind =
            s.sink == AT_STDOUT && !c.out_pipe && !c.out_socket;
        const bool untouched =
            !made(o, "ftruncate") && o.stream == c.out_before;
        bool ok;
        if (o.status == 0)
            ok = whole;
        else if (!file_behind)
            ok = part;
        else
            ok = untouched || o.stream.empty() || (killed && whole) ||
                 ((unstoppable || any_failed(o, {"ftruncate"})) && part);
        if (!ok)
            say("the stream got " + std::to_string(o.stream.size()) +
                " bytes, " + (part ? "part of the icon" : "not the icon"));
    }
    if (s.kind == REFUSED && !o.stream.empty())
        say("wrote into what it was to leave alone");
    if (!o.flags_back && !unstoppable && !any_failed(o, {"fcntl"}))
        say("standard output's flags not given back");
    return broken;
}

// ---- Running. ----

// The system the command under test is built for, as the summary tells it.
std::string
system_name()
{
    if (windows())
        return "windows";
#ifdef QUORREL_POSIX_ONLY
    return "linux, portable layer";
#else
    return "linux";
#endif
}

// What a situation needs that is missing here, or "".
std::string
missing(unsigned needs)
{
    if (windows() && (needs & (POSIX | ROOT | MOUNTS | BIND)))
        return "not on Windows";
    if ((needs & ROOT) && geteuid() != 0)
        return "needs root";
    if ((needs & (MOUNTS | BIND)) && !mounts_can_be_private())
        return "needs mount namespaces";
    if ((needs & MOUNTS) && sanitized())
        return "the sanitizers need /proc";
    return "";
}

// Removes path and everything under it; a run's folder is removed
// thousands of times, and a shell for each would cost more than the run.
void
remove_tree(const std::string &path)
{
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder for a run, made the working one: root/work.
void
fresh(const std::string &root, const std::string &work)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    remove_tree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
}

// Runs situation s in root, with fault f (none if its rule is empty), and
// checks the promises. Returns the promises broken; fills *calls with the
// run's trace, and *wine with what tells that wine ended the run, if
// anything does.
std::vector<std::string>
run_try(const Situation &s, const std::string &root, const Fault &f,
        std::vector<std::string> *calls, std::string *skip,
        std::string *wine = nullptr)
{
    const std::string work = root + "/work", out = root + "/stdout",
                      err = root + "/stderr", trace = root + "/trace";
    fresh(root, work);
    Ctx c;
    s.setup(c);
    if (::testing::Test::HasFatalFailure())
        return {"the situation could not be set up"};
    if (!c.skip.empty()) {
        *skip = c.skip;
        return {};
    }
    if (!f.rule.empty())
        c.fault = c.fault.empty() ? f.rule : c.fault + "," + f.rule;
    c.trace = trace;
    // Made beforehand, so that another user's command may write it.
    put(trace, "");
    chmod(trace.c_str(), 0666);
    // A build that took a device's link for a file would replace it, as
    // root: no situation names the system's /dev but through /dev/fd.
    const std::string &output = c.args[0];
    EXPECT_TRUE(!c.dev.empty() || output.rfind("/dev/", 0) != 0 ||
                output.rfind("/dev/fd/", 0) == 0 ||
                output.rfind("/dev/./fd/", 0) == 0)
        << output;
    if (c.as_nobody && !ready_for_nobody(root, c)) {
        *skip = "the command cannot be run by another user here";
        return {};
    }
    const Entries before = entries(work);
    if (c.out_nonblock) {
        c.out_fd =
            open(out.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
        EXPECT_GE(c.out_fd, 0);
    }
    Outcome o;
    std::string fifo;
    o.status = run(work, c, out, err, &o.sig, &fifo);
    if (o.status == -2)
        return {"the run did not end, or could not start"};
    if (wine != nullptr && windows())
        *wine = wine_ended(o.status, f.sig == SIGINT ? 0 : f.sig, slurp(err));
    // Under wine, as the fault library ends it: a kill, or the end that a
    // console's control event makes (STATUS_CONTROL_C_EXIT).
    if (windows() && (o.status == 128 + SIGKILL || o.status == 0x3A)) {
        o.sig = o.status == 0x3A ? SIGINT : SIGKILL;
        o.status = -1;
    }
    o.err = windows() ? without_cr(slurp(err)) : slurp(err);
    o.after = entries(work);
    // Wine's server closes the files of a process that ended, and so
    // removes those marked for it, a moment after the process has ended:
    // two seconds, on a loaded machine.
    for (int tries = 0;
         windows() && tries < 100 && o.after.size() > before.size(); tries++) {
        usleep(20000);
        o.after = entries(work);
    }
    o.stream = s.sink == AT_FIFO ? fifo : slurp(out);
    if (c.out_fd >= 0) {
        o.flags_back = (fcntl(c.out_fd, F_GETFL) & O_NONBLOCK) != 0;
        close(c.out_fd);
    }
    std::istringstream t(slurp(trace));
    for (std::string line; std::getline(t, line);)
        o.calls.push_back(line);
    if (calls != nullptr)
        *calls = o.calls;
    std::vector<std::string> broken =
        broken_promises(s, c, before, o, !f.rule.empty());
    // A signal that ends a process ends the run, once what is under way is
    // undone or done: but for a file size limit's, which the command
    // ignores from its start.
    if (f.sig != 0 && f.sig != SIGXFSZ && !(o.status == -1 && o.sig == f.sig))
        broken.push_back("not ended by the signal: exit status " +
                         std::to_string(o.status) + ", signal " +
                         std::to_string(o.sig));
    return broken;
}

// Runs s once with fault f, as run_try does. Where a run broke a promise
// but ended as only wine ends one (see wine_ended), it is run once more
// from a fresh folder, and the second run's promises stand: the command
// never ends a run so, and a run that wine ends again so still counts.
// Writes a note into report for each run that wine ended, with how far the
// command's trace got.
std::vector<std::string>
run_once(const Situation &s, const std::string &root, const Fault &f,
         std::vector<std::string> *calls, std::string *skip, FILE *report)
{
    std::string wine;
    std::vector<std::string> traced;
    std::vector<std::string> broken = run_try(s, root, f, &traced, skip, &wine);
    if (!broken.empty() && !wine.empty()) {
        fprintf(report,
                "note %s: %s: wine ended the run (%s) after %zu calls%s%s, "
                "run once more\n",
                s.name, f.rule.empty() ? "no fault" : f.rule.c_str(),
                wine.c_str(), traced.size(),
                traced.empty() ? "" : ", the last ",
                traced.empty() ? "" : traced.back().c_str());
        broken = run_try(s, root, f, &traced, skip);
    }
    if (calls != nullptr)
        *calls = traced;
    return broken;
}

// The name of the call in a trace line.
std::string
call_of(const std::string &line)
{
    return line.substr(0, line.find(' '));
}

// Runs every fault in situation s, in a folder of its own under base, and
// writes a line for each promise broken into report, then "runs N" as its
// last line. Returns the number broken.
int
sweep_situation(const Situation &s, const std::string &base, FILE *report,
                bool full)
{
    std::string tmpl = base + "/quorrel-sweep-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        return 1;
    const std::string root = tmpl;
    chmod(root.c_str(), 0711);
    std::vector<std::string> calls;
    std::string skip;
    long runs = 1;
    int broken = 0;
    auto tell = [&](const Fault &f, const std::vector<std::string> &what,
                    const std::string &at) {
        for (const std::string &w : what) {
            fprintf(report, "%s: %s%s: %s\n", s.name, f.told.c_str(),
                    at.c_str(), w.c_str());
            broken++;
        }
    };
    tell(Fault{"", "no fault", 0},
         run_once(s, root, Fault(), &calls, &skip, report), "");
    if (!skip.empty()) {
        fprintf(report, "skipped %s\n", skip.c_str());
        runs = 0;
    }
    // Under wine a run takes a tenth of a second: there the calls made
    // while the inputs are read, the same in every situation, meet their
    // faults in one.
    size_t first = 1;
    for (size_t k = 1;
         windows() && strcmp(s.name, "file") != 0 && k <= calls.size(); k++)
        if (call_of(calls[k - 1]) == "fread")
            first = k + 1;
    std::vector<Fault> faults;
    for (size_t k = first; skip.empty() && k <= calls.size(); k++) {
        const std::string name = call_of(calls[k - 1]), n = std::to_string(k);
        auto e = errors.find(name);
        if (e != errors.end())
            for (const std::string &err : e->second)
                faults.push_back({"any:" + n + ":" + err, err, 0});
        for (const char *err : lasting)
            faults.push_back({"any:" + n + "-*:" + err,
                              std::string(err) + " from there on", 0});
        for (int sig : signals_before(int(k), full))
            faults.push_back(
                windows() && sig == SIGINT
                    ? Fault{"any:" + n + ":CTRL_C", "Ctrl+C", sig}
                : windows() ? Fault{"any:" + n + ":SIG" + std::to_string(sig),
                                    "a kill", sig}
                            : Fault{"any:" + n + ":SIG" + std::to_string(sig),
                                    "signal " + std::to_string(sig), sig});
    }
    for (const Fault &f : faults) {
        const std::string k =
            f.rule.substr(4, f.rule.find_first_of(":-", 4) - 4);
        const std::string at = " before call " + k + " (" +
                               call_of(calls[std::stoul(k) - 1]) + ")";
        tell(f, run_once(s, root, f, nullptr, &skip, report), at);
        runs++;
    }
    fprintf(report, "runs %ld\n", runs);
    remove_tree(root);
    return broken;
}

TEST(Sweep, every_fault_at_every_call_keeps_the_promises)
{
    if (!faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    const char *mode = getenv("QUORREL_SWEEP");
    const bool full = mode != NULL && strcmp(mode, "full") == 0;
    const char *only = getenv("QUORREL_SWEEP_ONLY");
    const char *jobs_env = getenv("QUORREL_SWEEP_JOBS");
    const char *show_env = getenv("QUORREL_SWEEP_SHOW");
    const int show = show_env != NULL ? atoi(show_env) : 200;
    const int jobs = jobs_env != NULL ? std::max(1, atoi(jobs_env)) : 2;
    // A file system in memory, where one can be mounted: the command
    // flushes its new file to disk in every run.
    std::string base = cases_base() + "/quorrel-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(&base[0]), nullptr);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const bool in_memory =
        geteuid() == 0 && !windows() && private_mounts() &&
        mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") == 0;

    // Each situation in a process of its own, a few at a time, its report
    // in a file of its own.
    struct Job {
        const Situation *s;
        std::string report;
        pid_t pid = -1;
    };
    std::vector<Job> todo;
    for (const Situation &s : unix_situations)
        if (only == NULL || strstr(s.name, only) != NULL)
            todo.push_back({&s, "", -1});
    char dir[] = "/tmp/quorrel-sweep-reports-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    size_t started = 0, running = 0;
    for (Job &j : todo)
        j.report = std::string(dir) + "/" + j.s->name;
    while (started < todo.size() || running > 0) {
        if (running < size_t(jobs) && started < todo.size()) {
            Job &j = todo[started++];
            const std::string why = missing(j.s->needs);
            if (!why.empty()) {
                FILE *fp = fopen(j.report.c_str(), "w");
                ASSERT_NE(fp, nullptr);
                fprintf(fp, "skipped %s\nruns 0\n", why.c_str());
                fclose(fp);
                continue;
            }
            j.pid = fork();
            if (j.pid == 0) {
                FILE *fp = fopen(j.report.c_str(), "w");
                if (fp == NULL)
                    _exit(1);
                sweep_situation(*j.s, base, fp, full);
                fclose(fp);
                _exit(0);
            }
            ASSERT_GT(j.pid, 0);
            running++;
            continue;
        }
        int status;
        const pid_t pid = wait(&status);
        ASSERT_GT(pid, 0);
        running--;
        for (Job &j : todo)
            if (j.pid == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << j.s->name << ": the sweep's own process failed";
                j.pid = -1;
            }
    }

    long runs = 0;
    int situations = 0, broken = 0;
    for (const Job &j : todo) {
        std::istringstream report(slurp(j.report));
        bool ran = true;
        for (std::string line; std::getline(report, line);) {
            if (line.rfind("runs ", 0) == 0) {
                runs += atol(line.c_str() + 5);
            } else if (line.rfind("note ", 0) == 0) {
                printf("sweep (%s): note: %s\n", system_name().c_str(),
                       line.c_str() + 5);
            } else if (line.rfind("skipped ", 0) == 0) {
                printf("sweep (%s): %s skipped: %s\n", system_name().c_str(),
                       j.s->name, line.c_str() + 8);
                ran = false;
            } else {
                if (broken < show)
                    printf("sweep (%s): %s\n", system_name().c_str(),
                           line.c_str());
                broken++;
            }
        }
        situations += ran;
        unlink(j.report.c_str());
    }
    rmdir(dir);
    if (in_memory)
        umount(base.c_str());
    rmdir(base.c_str());
    printf("sweep (%s): %ld runs in %d situations, %d promises broken\n",
           system_name().c_str(), runs, situations, broken);
    fflush(stdout);
    EXPECT_EQ(broken, 0);
}

} // namespace

// The harness's table of cases is cli_test's alone.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Cli);

} // namespace cli
