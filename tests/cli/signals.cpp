// Signals and kills while the command writes: a fatal signal removes the
// new file (an unnamed one has no name to remove; a named one is removed),
// empties a file rewritten in place, or is held over the naming of the new
// file and ends the run after it; signals that the caller ignores or
// holds stay so, and one that ends nothing by default is not caught.
// SIGKILL, which nothing catches, leaves a file named from the start
// behind, and an unnamed one only once it is named, just before the
// rename. On Windows, which has no signals to catch, the kills run.

#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

const Case signal_cases[] = {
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
    // Linux's real-time signals 32 and 33, which the C library keeps for
    // itself and will not let be caught, are held while anything is to be
    // undone: they end the run once the new icon stands whole, leaving no
    // new file and no part of a container behind.
    {"signal_32_held_till_the_named_file_is_in_place", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",fwrite:5:SIG32";
         c.sig = 32;
     },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    {"signal_33_held_till_the_rewrite_in_place_is_whole", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:EPERM,fwrite:12:SIG33";
         c.sig = 33;
     },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    // A signal that ends no process by default, such as a terminal's
    // resizing, is not caught either.
    {"signal_ignored_by_default_ends_nothing", FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = named_only + ",fwrite:5:SIGWINCH";
     },
     packed},
    {"signal_ignored_from_the_start_stays_ignored_by_a_named_file",
     FAULT | SIGNALS,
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
    // So too Linux's 32 and 33, which a caller may hold all the same: one
    // pending does not end the run once nothing is left to undo.
    {"signal_33_held_by_the_caller_stays_held", SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.pending = 33;
         if (!runner().empty())
             c.skip = "an emulator keeps its own signal mask";
     },
     packed},
    {"held_pending_signal_stays_held_through_a_descriptor", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("target", old_icon);
         c.args.clear();
         c.shell_first =
             "exec 3<>target && set -- \"$@\" /dev/fd/3 a.png b.png";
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
    // A signal while the named file that follows an unnamed one is written
    // removes it: none is held.
    {"signal_removes_the_named_file_that_follows_an_unnamed_one",
     FAULT | SIGNALS,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", pattern(100000, 5));
         put("out.icns", old_icon);
         c.fault = "linkat:1:EPERM,fwrite:12:SIGTERM";
         c.sig = SIGTERM;
         no_unnamed_file_skips(c);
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
};

INSTANTIATE_TEST_SUITE_P(Signals, Cli, ::testing::ValuesIn(signal_cases),
                         case_name);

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

} // namespace
} // namespace cli
