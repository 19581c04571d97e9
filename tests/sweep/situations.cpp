// What may stand at the output path, as the sweep sets it up; the errors
// each call can return; and what a rival does there.

#include "sweep.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
namespace sweep
{
namespace
{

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

// Images of the given size, larger than a pipe holds.
void
large_pngs(Ctx &c, size_t n)
{
    put("a.png", "\x89PNG\r\n\x1a\n" + pattern(n, 5));
    put("b.png", "\x89PNG\r\n\x1a\n" + pattern(n, 6));
    c.args = {"out.icns", "a.png", "b.png"};
}

// The link text that leads from the folder dir, absolute, to the path
// target from the root: as many ".." as dir is deep.
std::string
up_to_the_root(const std::string &dir, const std::string &target)
{
    std::string up;
    for (size_t k = 1; k < dir.size(); k++)
        if (dir[k] == '/')
            up += "../";
    return up + "../" + target;
}

const std::vector<Situation> unix_table = {
    {"nothing", 0, NEW_FILE, NO_SINK, "out.icns", two_pngs,
     NEWER_ICON | PLANTED_LINK},
    {"file", 0, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) { old_file_at(c, "out.icns"); },
     NEWER_ICON | PLANTED_LINK | OLD_REMOVED | WRITTEN_INTO},
    {"file_in_a_subfolder", 0, NEW_FILE, NO_SINK, "sub/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("sub", 0755), 0);
         old_file_at(c, "sub/out.icns");
     },
     FOLDER_SWAPPED | NEWER_ICON},
    // A relative path with a folder that leads back, and a dot.
    {"file_named_by_a_path_that_turns_back", 0, NEW_FILE, NO_SINK,
     "sub/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("sub", 0755), 0);
         ASSERT_EQ(mkdir("other", 0755), 0);
         old_file_at(c, "sub/out.icns");
         c.args[0] = "./other/../sub/out.icns";
     }},
    {"file_with_another_name", 0, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         ASSERT_EQ(link("out.icns", "other.icns"), 0);
     },
     WRITTEN_INTO},
    {"file_named_from_the_start", POSIX, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.fault = named_only;
     },
     NEWER_ICON | WRITTEN_INTO | OLD_REMOVED},
    {"file_rewritten_in_place", FAULT, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.fault = "renameat:1-*:EXDEV";
     },
     NEWER_ICON | OLD_REMOVED},
    {"file_in_a_folder_that_may_not_be_written", POSIX | ROOT, NEW_FILE,
     NO_SINK, "shut/out.icns",
     [](Ctx &c) {
         ASSERT_EQ(mkdir("shut", 0755), 0);
         old_file_at(c, "shut/out.icns");
         ASSERT_EQ(chown("shut/out.icns", nobody, nobody), 0);
         c.as_nobody = true;
     }},
    {"own_link_to_a_file", POSIX, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         two_pngs(c);
         put("target", "the link's target");
         ASSERT_EQ(symlink("target", "out.icns"), 0);
     },
     PLANTED_LINK},
    // A relative link into another folder, the output named relatively
    // from a third.
    {"own_relative_link_to_a_file_in_another_folder", POSIX, NEW_FILE, NO_SINK,
     "d/out.icns",
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("d", 0755), 0);
         ASSERT_EQ(mkdir("t", 0755), 0);
         put("t/target", "the link's target");
         ASSERT_EQ(symlink("../t/target", "d/out.icns"), 0);
         c.args[0] = "d/out.icns";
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
         c.as_nobody = true;
     }},
    {"fifo", POSIX, STREAM, AT_FIFO, "out.icns",
     [](Ctx &c) { fifo_with_reader(c, "out.icns"); }, FILE_FOR_FIFO},
    // Signals while the command waits in its open for a reader, and while
    // its write into a full pipe blocks.
    {"fifo_whose_reader_comes_late", POSIX, STREAM, AT_FIFO, "out.icns",
     [](Ctx &c) {
         fifo_with_reader(c, "out.icns");
         c.late_reader = true;
     },
     0, true, false},
    {"fifo_filled_up", POSIX, STREAM, AT_FIFO, "out.icns",
     [](Ctx &c) {
         large_pngs(c, 300000);
         ASSERT_EQ(mkfifo("out.icns", 0644), 0);
         c.fifo = "out.icns";
     },
     0, false, true},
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
    // The folder of descriptors reached by relative links, as macOS lays
    // out /dev, here in the case's own folder: d/stdout a link to fd/1,
    // d/fd a link to /proc/self/fd, standard output a pipe.
    {"descriptor_by_relative_links_as_macos_lays_them", POSIX, STREAM,
     AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("d", 0755), 0);
         ASSERT_EQ(symlink("/proc/self/fd", "d/fd"), 0);
         ASSERT_EQ(symlink("fd/1", "d/stdout"), 0);
         c.args[0] = "d/stdout";
         c.out_pipe = true;
     }},
    // An own relative link that climbs to the root's /dev/fd/1.
    {"own_relative_link_to_the_root_s_dev_fd_1", POSIX, STREAM, AT_STDOUT, "",
     [](Ctx &c) {
         two_pngs(c);
         char cwd[4096];
         ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
         ASSERT_EQ(mkdir("d", 0755), 0);
         const std::string text =
             up_to_the_root(std::string(cwd) + "/d", "dev/fd/1");
         ASSERT_EQ(symlink(text.c_str(), "d/out.icns"), 0);
         c.args[0] = "d/out.icns";
         c.out_pipe = true;
     }},
    {"proc_hidden_file", MOUNTS, NEW_FILE, NO_SINK, "out.icns",
     [](Ctx &c) {
         old_file_at(c, "out.icns");
         c.hide_proc = true;
     },
     NEWER_ICON},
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

// The errors each call can return, as the fault library names the calls:
// those of Linux and those of the Windows build's command. A look at what
// stands somewhere is not told that nothing does (ENOENT): that is no
// failure, and the cases of what vanishes meanwhile are the suite's.
const std::map<std::string, std::vector<std::string>> error_table = {
    {"openat", {"EACCES", "EIO", "EMFILE", "ENAMETOOLONG", "EINTR"}},
    {"openat_excl",
     {"ENOSPC", "EDQUOT", "EACCES", "EEXIST", "EIO", "EROFS", "ENAMETOOLONG",
      "EMFILE"}},
    {"openat_tmpfile", {"EOPNOTSUPP", "ENOSPC", "EACCES", "EIO", "EMFILE"}},
    {"stat", {"EACCES", "EIO", "ENAMETOOLONG", "ENOMEM"}},
    {"fstatat", {"EACCES", "EIO", "ENAMETOOLONG"}},
    {"fstat", {"EIO", "EOVERFLOW"}},
    {"fstatfs", {"EIO"}},
    {"statfs", {"EACCES", "EIO"}},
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
    {"malloc", {"ENOMEM"}},
    {"setvbuf", {"EBADF"}},
    {"vfprintf", {"EIO", "ENOSPC", "EPIPE"}},
    {"sigaction", {"EINVAL"}},
    {"sigprocmask", {"EINVAL"}},
    // The command calls the system by number only to hold signals, which
    // fails only for a mask or size it never gives.
    {"syscall", {}},
    // Windows's own
    {"attributes", {"EACCES", "EIO", "EBUSY"}},
    {"dup", {"EMFILE", "EACCES"}},
    // A file system without 128-bit IDs, and a name or folder that cannot
    // be read.
    {"fileid", {"EOPNOTSUPP", "EIO"}},
    {"finalpath", {"ENOMEM", "EIO"}},
    {"findfile", {"EACCES", "EIO"}},
    {"fullpath", {"ENAMETOOLONG", "ENOMEM"}},
    {"mark", {"EACCES", "EIO"}},
    {"chmod", {"EACCES", "EIO"}},
    {"sleep", {}},
};

} // namespace

const std::vector<Situation> &
unix_situations()
{
    return unix_table;
}

const std::vector<Situation> &
windows_situations()
{
    // Those that Windows has: no links, devices, other users or mounts.
    static std::vector<Situation> table;
    if (table.empty())
        for (const Situation &s : unix_table)
            if (!(s.needs & (POSIX | ROOT | MOUNTS | BIND))) {
                table.push_back(s);
                table.back().rivals = 0;
            }
    return table;
}

const std::map<std::string, std::vector<std::string>> &
call_errors()
{
    return error_table;
}

void
act(unsigned r, const std::string &work, const std::string &path)
{
    const std::string at = work + "/" + path;
    const std::string beside = at.substr(0, at.rfind('/') + 1) + "rival.tmp";
    switch (r) {
    case NEWER_ICON:
        put(beside, "another run's newer icon");
        rename(beside.c_str(), at.c_str());
        break;
    case FILE_FOR_FIFO:
        put(beside, "a file in the FIFO's place");
        rename(beside.c_str(), at.c_str());
        break;
    case PLANTED_LINK:
        put(work + "/victim", "another user's file");
        if (symlink((work + "/victim").c_str(), beside.c_str()) == 0 &&
            lchown(beside.c_str(), other, other) == 0)
            rename(beside.c_str(), at.c_str());
        break;
    case OLD_REMOVED:
        unlink(at.c_str());
        break;
    case WRITTEN_INTO: {
        const int fd = open(at.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
            if (write(fd, " and more", 9) != 9) {
                // seen as a broken promise of the run, if it matters
            }
            close(fd);
        }
        break;
    }
    case FOLDER_SWAPPED: {
        const std::string folder = at.substr(0, at.rfind('/'));
        rename(folder.c_str(), (folder + ".old").c_str());
        mkdir(folder.c_str(), 0755);
        break;
    }
    }
}

} // namespace sweep
} // namespace cli
