// Links at the output path, the tables' rows for them: another user's
// link is replaced, never followed; this user's or root's is followed, up
// to 40 links deep, to a device or FIFO written where it stands, or else
// replaced; where a folder on its way cannot be opened, the run fails and
// the link stays. Chains, texts of every length, links into subfolders;
// and links that another user plants while the command runs, at the
// output or at the name its new file is to take.

#include "harness.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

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

const Case link_cases[] = {
    {"symlinked_output_replaced_target_kept", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         put("target.icns", old_icon);
         ASSERT_EQ(symlink("target.icns", "out.icns"), 0);
     },
     packed},
    {"looping_link_at_output_replaced", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("out.icns", "out.icns"), 0);
     },
     packed},
    {"dangling_own_link_replaced", POSIX, [](Ctx &c) { link_to(c, "missing"); },
     packed},
    {"own_link_into_a_missing_folder_replaced", POSIX,
     [](Ctx &c) { link_to(c, "missing/out.icns"); }, packed},
    {"own_link_to_a_folder_replaced", POSIX,
     [](Ctx &c) {
         link_to(c, "sub/");
         ASSERT_EQ(mkdir("sub", 0755), 0);
     },
     packed},
    // An own link leads to the stream it names, written where it stands;
    // links that others planted are replaced, never followed.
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
    // A device named by a number, as a terminal in /dev/pts is, in a
    // folder that is no folder of descriptors: the device, not a
    // descriptor of that number.
    {"own_link_to_a_device_named_by_a_number", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("pts", 0755), 0);
         device(c, "pts/5", 3);
         ASSERT_EQ(symlink("pts/5", "out.icns"), 0);
         c.status = 0;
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
    {"own_chain_of_40_links_followed", POSIX, [](Ctx &c) { link_chain(c, 40); },
     unchanged},
    // Following them holds no descriptor open.
    {"own_chain_of_40_links_within_seven_descriptors",
     POSIX | RLIMIT | UNLIMITED,
     [](Ctx &c) {
         link_chain(c, 40);
         c.nofile = 7;
     },
     unchanged},
    {"own_chain_of_41_links_replaced", POSIX, [](Ctx &c) { link_chain(c, 41); },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    {"users_own_link_to_device_followed", POSIX | ROOT,
     [](Ctx &c) { users_link(c, true); }, unchanged},
    {"roots_link_to_device_followed_by_another_user", POSIX | ROOT,
     [](Ctx &c) { users_link(c, false); }, unchanged},

    // A stream behind a link into another folder is opened there, not in
    // the working folder.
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
    // One that this user may not search at all: what the link leads to
    // cannot be told, and a link to a device is no file to replace.
    {"own_link_through_a_folder_that_cannot_be_searched_kept", POSIX | ROOT,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("w", 0755), 0);
         ASSERT_EQ(mkdir("x", 0700), 0);
         device(c, "x/null", 3);
         ASSERT_EQ(symlink("../x/null", "w/out.icns"), 0);
         ASSERT_EQ(lchown("w/out.icns", nobody, nobody), 0);
         ASSERT_EQ(chown("w", nobody, nobody), 0);
         c.args[0] = "w/out.icns";
         c.as_nobody = true;
     },
     unchanged},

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
};

INSTANTIATE_TEST_SUITE_P(Links, Cli, ::testing::ValuesIn(link_cases),
                         case_name);

// Another user, who keeps planting a link to a victim file at the output
// path in a shared folder, never gets the victim written.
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

// A link planted at the very name the new file is to take is never
// followed. The name is foreseen by a first run, with the clock held still
// and the addresses not randomised (on Windows, the system's random numbers
// drawn from a seed), and the second run meets the plant at its first try.
TEST_F(Folder, link_at_the_foreseen_new_name_never_followed)
{
    if (!faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    if (!windows() && !layout_can_be_fixed())
        GTEST_SKIP() << "address randomisation cannot be turned off here";
    put("a.png", png_a);
    put("b.png", png_b);
    put("victim", "precious");
    put("out.icns", old_icon);
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    c.clock = "1700000000";
    c.fixed_layout = !windows();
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

} // namespace
} // namespace cli
