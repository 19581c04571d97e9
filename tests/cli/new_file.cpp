// A new file at the output, the first rows of the layers' tables: nothing
// at the path, where the new file is named there once whole, or a file,
// which the new file is renamed over, whatever other names it has. The new
// file's name beside the output; the ways of writing it, UNNAMED (linked
// at the output's name, or named beside it and renamed) and NAMED from the
// start, and the first giving way to the second; its flush before the
// rename, its permissions and group, the folder it is made in. Runs at
// once on one output, and a reader who never finds the icon missing or
// partial.

#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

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

const Case new_file_cases[] = {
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
    {"output_in_a_working_folder_that_cannot_be_listed",
     POSIX | ROOT | HELD_DIRS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(chmod(".", 0733), 0);
         c.as_nobody = true;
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
    // The new file's name is cut short at a character, never inside one.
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
    // Where another run's icon took the output's name meanwhile, the new
    // file is named beside it and renamed over it.
    {"output_named_meanwhile_renamed_over", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         c.fault = "linkat:1:EEXIST";
         no_unnamed_file_skips(c);
     },
     packed,
     [](const Ctx &c) {
         const std::vector<std::string> made = creates(c);
         ASSERT_EQ(made.size(), 2u) << slurp(c.log);
         EXPECT_EQ(made[0], "out.icns");
         EXPECT_EQ(made[1].compare(0, 10, ".out.icns."), 0) << made[1];
     }},
    // Started with descriptors inherited, as from a build tool's jobserver,
    // the unnamed file's number has two digits: it is still named, at once.
    {"unnamed_file_numbered_10_named", FAULT,
     [](Ctx &c) { inherited_up_to(c, 8); }, packed, named_at_once},
    {"unnamed_file_numbered_19_named", FAULT,
     [](Ctx &c) { inherited_up_to(c, 17); }, packed, named_at_once},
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
};

INSTANTIATE_TEST_SUITE_P(NewFile, Cli, ::testing::ValuesIn(new_file_cases),
                         case_name);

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
} // namespace cli
