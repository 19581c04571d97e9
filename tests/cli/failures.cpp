// What a failure leaves. Each step of writing the new file failing: each
// of its writes, the flush, the close, the rename, the unnamed file's
// link, a file size limit; the run says "Failed to write" and leaves no
// new file (a flush that the file system does not offer is no failure).
// And what is removed after any failure: the old output found at the
// path, from its own folder, the link and not what it leads to; never a
// newer icon put there meanwhile, nor a file of someone else's at a name
// the run tried.

#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

const Case failure_cases[] = {
    // Every step of the write is checked: each of the eight writes, the
    // flush, the close and the rename.
    {"write_1_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:1:EIO"); }, no_output},
    {"write_2_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:2:EIO"); }, no_output},
    {"write_3_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:3:EIO"); }, no_output},
    {"write_4_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:4:EIO"); }, no_output},
    {"write_5_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:5:EIO"); }, no_output},
    {"write_6_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:6:EIO"); }, no_output},
    {"write_7_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:7:EIO"); }, no_output},
    {"write_8_of_8_fails", FAULT,
     [](Ctx &c) { failing_write(c, "fwrite:8:EIO"); }, no_output},
    {"flush_fails", FAULT, [](Ctx &c) { failing_write(c, "fflush:1:EIO"); },
     no_output},
    {"close_fails_after_a_good_flush", FAULT,
     [](Ctx &c) { failing_write(c, "fclose:3:EIO"); }, no_output},
    // So too for a new file named from the start, and the old file
    // rewritten in place, whole but for its close.
    {"write_fails_for_a_file_named_from_the_start_in_a_subfolder", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         put("sub/out.icns", old_icon);
         c.args[0] = "sub/out.icns";
         c.fault = named_only + ",fwrite:5:EIO";
         c.err = "Failed to write sub/out.icns!\n";
     },
     [](Ctx &c) { c.after.erase("sub/out.icns"); }},
    {"close_fails_for_a_file_named_from_the_start", FAULT,
     [](Ctx &c) { failing_write(c, (named_only + ",fclose:3:EIO").c_str()); },
     no_output},
    {"close_fails_after_a_write_in_place", FAULT,
     [](Ctx &c) {
         failing_write(c, (rename_refused("EPERM") + ",fclose:4:EIO").c_str());
     },
     no_output},
    // Or behind a descriptor, whole but for its close: emptied, as after
    // any failed write there.
    {"close_fails_after_a_whole_write_behind_a_descriptor_emptied", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/fd/1";
         c.fault = "fclose:3:EIO";
         c.err = "Failed to write /dev/fd/1!\n";
     },
     unchanged},
    // The old file is emptied only once its stream is made: where that
    // cannot be, it stands whole until the failed run removes it.
    {"old_file_whose_stream_cannot_be_made_removed_whole", FAULT,
     [](Ctx &c) {
         failing_write(c,
                       (rename_refused("EPERM") + ",fdopen:4:ENOMEM").c_str());
     },
     no_output},
    // Where nothing stood, the new file already has the output's name when
    // it is closed: a failed close takes that name away again, in the
    // output's folder.
    {"close_fails_where_nothing_stood_nothing_left", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("sub", 0755), 0);
         c.args[0] = "sub/out.icns";
         c.fault = "fclose:3:EIO";
         c.err = "Failed to write sub/out.icns!\n";
     },
     unchanged},
    {"rename_fails", FAULT, [](Ctx &c) { failing_write(c, "renameat:1:EIO"); },
     no_output},
    {"failed_flush_fails_write", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "fdatasync:1:EIO";
         c.err = "Failed to write out.icns!\n";
     },
     no_output},
    {"flush_unsupported_by_the_file_system_taken_as_done", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = "fdatasync:1:EINVAL";
     },
     packed},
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
    // Where the old icon cannot be removed, it stays whole: a removal that
    // fails is passed over. In a folder this user may not write, mounted
    // there, or immutable.
    {"old_output_in_a_folder_that_may_not_be_written_kept_after_a_failure",
     POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("ro", 0755), 0);
         put("ro/out.icns", old_icon);
         c.args = {"ro/out.icns", "a.png", "c.png"};
         c.as_nobody = true;
         c.err = "Missing file c.png!\n";
     },
     unchanged},
    {"mounted_old_output_kept_after_a_failure", POSIX | ROOT | BIND,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         put("mounted.icns", "the file mounted at out.icns");
         c.args[2] = "c.png";
         c.private_mounts = true;
         c.shell_first = "mount --bind mounted.icns out.icns";
         c.err = "Missing file c.png!\n";
     },
     unchanged},
    {"immutable_old_output_kept_after_a_failure", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         if (system("chattr +i out.icns 2>/dev/null") != 0)
             c.skip = "no immutable files here (chattr)";
         else if (system("chattr -i out.icns") != 0)
             FAIL() << "out.icns left immutable";
         c.args[2] = "c.png";
         c.shell_first = "chattr +i out.icns";
         c.shell_after = "chattr -i out.icns";
         c.err = "Missing file c.png!\n";
     },
     unchanged},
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
};

INSTANTIATE_TEST_SUITE_P(Failures, Cli, ::testing::ValuesIn(failure_cases),
                         case_name);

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

// Exit 0 means the icon stands where the path names: a run whose output's
// folder is renamed, and made again, while it loads fails, and what it
// did in the folder moved away is undone there as after any failure:
// nothing of the new icon, the old icon removed. Whichever way it wrote.
TEST_F(Folder, folder_moved_away_during_a_run_fails_it)
{
    if (windows())
        GTEST_SKIP() << "Windows writes by the full path: the icon lands in "
                        "the folder the path names";
    sparse("big.png", 512L << 20);
    put("b.png", png_b);
    struct Way {
        const char *name;
        bool old;
        const char *fault;
    };
    for (const Way &w : {Way{"over an old icon", true, ""},
                         Way{"where nothing stood", false, ""},
                         Way{"rewritten in place", true, "renameat:1:EPERM"}}) {
        SCOPED_TRACE(w.name);
        if (*w.fault != '\0' && !faults_here())
            continue;
        Ctx c;
        c.args = {"sub/out.icns", "big.png", "b.png"};
        c.nice = 5;
        c.fault = w.fault;
        pid_t pid = -1;
        int status = 0;
        bool caught = false;
        // Stopped while it loads the large input, its folder found.
        for (int tries = 0; !caught && tries < 5; tries++) {
            ASSERT_EQ(system("rm -rf sub sub.old && mkdir sub"), 0);
            if (w.old)
                put("sub/out.icns", old_icon);
            pid = spawn(work, c, root + "/stdout", root + "/stderr");
            ASSERT_GT(pid, 0);
            while (!caught && waitpid(pid, &status, WNOHANG) == 0)
                caught = loading(pid) && kill(pid, SIGSTOP) == 0;
        }
        ASSERT_TRUE(caught) << "the run ended before it could be stopped";
        ASSERT_EQ(rename("sub", "sub.old"), 0);
        ASSERT_EQ(mkdir("sub", 0755), 0);
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        EXPECT_EQ(slurp(root + "/stderr"), "Failed to write sub/out.icns!\n");
        EXPECT_EQ(snapshot("sub"), Tree());
        EXPECT_EQ(snapshot("sub.old"), Tree());
    }
}

// Nor when the newer icon comes between the failed run's check of the old
// one and its removal: the check and the removal are one step. The run is
// stopped just before each call that removal may take, where it takes it.
TEST_F(Folder, failing_run_keeps_a_newer_icon_put_there_as_it_removes)
{
    if (windows() || !faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build";
    put("a.png", png_a);
    put("b.png", png_b);
    const std::string newer = icns(png_a, png_b);
    int stopped_at = 0;
    for (const char *rule : {"renameat:1:SIG19", "unlinkat:1:SIG19"}) {
        SCOPED_TRACE(rule);
        put("out.icns", old_icon);
        Ctx c;
        c.args = {"out.icns", "a.png", "missing.png"};
        c.fault = rule;
        const pid_t pid = spawn(work, c, root + "/stdout", root + "/stderr");
        ASSERT_GT(pid, 0);
        int status;
        Tree want = {{"a.png", file(png_a)}, {"b.png", file(png_b)}};
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        if (WIFSTOPPED(status)) {
            stopped_at++;
            put("newer", newer);
            ASSERT_EQ(rename("newer", "out.icns"), 0);
            want["out.icns"] = file(newer);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        EXPECT_EQ(slurp(root + "/stderr"), "Missing file missing.png!\n");
        EXPECT_EQ(snapshot("."), want);
    }
    EXPECT_GT(stopped_at, 0) << "the removal made neither call";
}

// Where every name tried beside the output is taken, the last by a file
// of someone else's, and the rewrite in place then fails, that file is left
// alone: the run removes only what it made. The names are foreseen as
// above, every try made to fail by a first run.
TEST_F(Folder, file_at_the_last_taken_name_kept_when_the_rewrite_fails)
{
    if (!faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    if (!windows() && !layout_can_be_fixed())
        GTEST_SKIP() << "address randomisation cannot be turned off here";
    put("a.png", png_a);
    put("b.png", png_b);
    put("out.icns", old_icon);
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    c.clock = "1700000000";
    c.fixed_layout = !windows();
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
    EXPECT_EQ(without_cr(slurp(root + "/stderr")),
              "Failed to write out.icns!\n");
    EXPECT_EQ(snapshot("."), want);
}

} // namespace
} // namespace cli
