// The harness of the command's tests, run as one program, cli_test: it
// runs the quorrel binary as a user would, one case per temporary folder,
// and checks exit status, exact standard error, empty standard output
// and every file left behind.
//
// QUORREL_BIN names the binary; QUORREL_RUNNER, if set, is the command that
// runs it (such as wine, or an emulator and its options, split at blanks),
// in place of the build's emulator. A binary named *.exe is a Windows build.
//
// A case is a row of a table (Case), run by the one test of the fixture
// Cli: what it needs of the platform, a setup that builds its inputs and
// states the arguments, what it expects after the run, and an optional
// look at the run's traces. Each file beside this one holds the table of
// one area, instantiated with Cli and case_name, and the tests of the
// fixture Folder of that area, which run the command themselves.

#ifndef QUORREL_TESTS_CLI_HARNESS_H
#define QUORREL_TESTS_CLI_HARNESS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace cli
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

// The binary under test.
const char *binary();

// Whether the binary under test is a Windows build.
bool windows();
// The status with which the Windows fault build ends a run whose console
// event, asked for, never reached the command's handler.
const int event_lost = 125;
// What tells that wine, not the command, ended a run that gave exit status
// status and standard error err, its fault ending it by signal sig (0 for
// none): wine's crash report, a console event that wine never delivered
// (the fault build's status event_lost), or a status that neither the
// command (0, 255) nor its fault build (128 + sig, or a console event's
// 0x3A) gives. Empty if nothing does: the run ended as only the command
// ends one.
std::string wine_ended(int status, int sig, const std::string &err);

// Whether the command under test writes its new file unnamed until it is
// whole, so that even SIGKILL leaves nothing of it: Linux's own layer does,
// the portable one names it from the start.
bool unnamed_files();

const char usage_text[] = "Usage:\n quorrel image.icns 1x.png 2x.png\n";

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
    int strike_open = 0;       // sent once the command waits in its open of the
                               // FIFO, whose reader then never comes
    bool out_nonblock = false; // standard output non-blocking, as found
    bool out_direct = false;   // or open for direct I/O, O_DIRECT
    int out_fd = -1;        // standard output's open file, held by the test too
    bool macos_dev = false; // /dev laid out as macOS's: stdout -> fd/1
    std::string dev;        // a folder of the case's put in place of /dev,
                            // in a mount namespace of the command's own
    bool dev_fd_folder = false; // and its fd/ this process's folder of
                                // descriptors, as macOS's is
    std::string trace; // where the fault library lists every call it sees
    std::string pause; // a folder for the fault library's PAUSE: run calls
    std::function<void()> on_pause; // this while the command waits there
};

struct Case {
    const char *name;
    unsigned needs;
    void (*setup)(Ctx &);  // builds the inputs, then states args
    void (*expect)(Ctx &); // turns c.after from "before" into "after"
    void (*check)(const Ctx &) = nullptr; // looks at the run's traces
};

// Names a case in test output, in place of its bytes.
void PrintTo(const Case &c, std::ostream *os);

// Names a case's test after the case: the name generator of every
// table's instantiation.
std::string case_name(const ::testing::TestParamInfo<Case> &p);

// The bytes of the file at path, read until limit is reached; "" if it
// cannot be opened.
std::string slurp(const std::string &path, size_t limit = SIZE_MAX);

// Writes bytes into the file at path, made or emptied first.
void put(const std::string &path, const std::string &bytes);

// A file of the given size that takes no disk space.
void sparse(const std::string &path, off_t size);

// n bytes of a pattern that differs per seed.
std::string pattern(size_t n, unsigned seed);

// The icon that the command makes of the two images a and b.
std::string icns(const std::string &a, const std::string &b);

// A file's contents as a snapshot tells them: whole, or hashed if large.
std::string file(const std::string &bytes);

// The contents of the folder dir and its subfolders: the relative path
// of each entry to a description of it.
Tree snapshot(const std::string &dir);

// An old icon, and the two images that most cases pack.
extern const std::string old_icon;
extern const std::string png_a;
extern const std::string png_b;

// The two images as a.png and b.png, packed into out.icns.
void two_pngs(Ctx &c);

// Expectations: out.icns holds the icon of the two images; nothing
// changed; out.icns gone.
void packed(Ctx &c);
void unchanged(Ctx &);
void no_output(Ctx &c);

// A memory device of Linux (3 null, 7 full) made here, never a shared one;
// the case is skipped where none can be made (no CAP_MKNOD, as in a user
// namespace) or opened.
void device(Ctx &c, const char *name, unsigned minor);

// The icon, and only it, at the case's output path.
void icon_at_output(Ctx &c);

// The names the command tried to give its new file, in order, as the
// fault-injection library logged them: by creating a named file
// exclusively, or by linking an unnamed one.
std::vector<std::string> creates(const Ctx &c);

// A rule for the fault-injection library that keeps the command from
// making an unnamed file, so that it names its new file from the start.
extern const std::string named_only;

// Skips the case where the command names its new file from the start.
void no_unnamed_file_skips(Ctx &c);

// Inputs ready and an old icon in place, for a fault the write meets.
void failing_write(Ctx &c, const char *fault);

// Skips the case where /proc offers no descriptors' links.
void need_proc(Ctx &c);

// out.icns, an own link to target.
void link_to(Ctx &c, const std::string &target);

// A FIFO at path (its folders made first), which the test reads while the
// command writes the icon into it.
void fifo_with_reader(Ctx &c, const std::string &path);

// The icon in the file named target, which the output led to.
void icon_in_target(Ctx &c);

// Whether these tests are built with the address sanitizer, as the
// command under test then is.
bool sanitized();

// The command that runs the binary under test, split at blanks; empty if it
// runs natively.
std::vector<std::string> runner();

// The fault-injection library, where the binary under test can load it.
std::string fault_lib();

// Whether faults can be injected into the command under test.
bool faults_here();

// In a child about to run the command: gives it a mount namespace of its
// own, whose mounts reach no other. Returns whether it could.
bool private_mounts();

// Whether a process started from here can have mounts of its own.
bool mounts_can_be_private();

// The file whose making asks run() for a console's Ctrl+C, for the run
// whose standard error goes to err (the Windows build's fault library,
// QUORREL_FAULT_EVENTS): run() sends SIGINT, as wine delivers the event.
std::string console_event_asked(const std::string &err);

// The fault rule that refuses the new file's rename over the output with
// err: on Windows every try of the move, which is tried again; elsewhere
// the one rename, for a failed run renames the old file aside to remove it.
std::string rename_refused(const std::string &err);

// Starts the command in dir, its output going to the files out and err;
// returns its process id, or -1.
pid_t spawn(const std::string &dir, const Ctx &c, const std::string &out,
            const std::string &err);

// Runs the command in dir as c says, and waits for it at most a minute.
// Returns its exit status; -1 if a signal ended it, with that
// signal in *sig if asked; or -2 if it could not be run or had to be killed.
// What came through the case's FIFO goes into *fifo, if asked.
int run(const std::string &dir, const Ctx &c, const std::string &out,
        const std::string &err, int *sig = nullptr,
        std::string *fifo = nullptr);

// Copies the binary under test where another user can run it, beside the
// case's folder (whose own path that user may not be able to reach), and
// has c run that copy. Returns whether that user can.
bool ready_for_nobody(const std::string &root, Ctx &c);

// s with each CR LF made LF, as Windows ends its lines.
std::string without_cr(std::string s);

// Where the cases' folders go: TMPDIR, unless the other user cannot reach
// it (as in a private home folder), and so could not run the cases that
// act as that user; then the system's temporary folder.
const std::string &cases_base();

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

// Returns the name of the first entry of the working folder that begins with
// prefix, or "" if there is none.
std::string entry_with_prefix(const std::string &prefix);

// The resident memory of process pid, in KiB, or 0 if it cannot be told.
long resident_kib(pid_t pid);

// Whether pid, started by spawn, is loading a large input: it has become
// the command (or what runs it), no longer a copy of this process, whose
// memory it would count, and holds more than it does before it loads:
// much more under wine, QEMU or the sanitizers, whose own memory counts.
bool loading(pid_t pid);

// Runs the command in the working folder with args and checks its exit
// status, standard error (CR LF allowed from Windows) and empty output.
void expect_run(const std::string &root, std::vector<std::string> args,
                int status, const std::string &err);

// Whether a process started from here can run with its addresses not
// randomised.
bool layout_can_be_fixed();

} // namespace cli

#endif
