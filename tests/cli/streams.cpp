// Streams at the output path, written where they stand: character devices
// and FIFOs (a FIFO is opened once the inputs are loaded, and waits for
// its reader then); descriptors' links, /dev/fd/N, /proc/self/fd/N and
// fd/N in /dev, a descriptor written as a stream or a file rewritten from
// its start, and another process's /proc/PID/fd/N, with /proc hidden or
// faked; their look-alikes, which are ordinary links; standard
// descriptors closed, or left non-blocking. And the rows refused: a
// folder, socket or block device at the output.

#include "harness.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli
{
namespace
{

// The icon went to standard output, and nothing else changed.
void
to_stdout(Ctx &c)
{
    c.status = 0;
    c.out = icns(png_a, png_b);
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

// The text that leads from the working folder up to the root: "../" for
// each of its folders.
std::string
up_to_root()
{
    char cwd[4096];
    std::string up;
    if (getcwd(cwd, sizeof cwd) != NULL)
        for (const char *p = cwd; *p != '\0'; p++)
            if (*p == '/' && p[1] != '\0')
                up += "../";
    return up;
}

// d/stdout the link fd/1, and d/fd a link to this process's folder of
// descriptors, as macOS lays out /dev; the output is d/stdout.
void
own_dev_folder(Ctx &c)
{
    two_pngs(c);
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink("/proc/self/fd", "d/fd"), 0);
    ASSERT_EQ(symlink("fd/1", "d/stdout"), 0);
    c.args[0] = "d/stdout";
}

// A descriptor's link that only /proc could resolve, with /proc hidden:
// refused, saying so, and left alone.
void
untold(Ctx &c)
{
    c.hide_proc = true;
    c.err = "Refusing to follow " + c.args[0] + " without /proc!\n";
}

const Case stream_cases[] = {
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
    // A stream in a subfolder is opened there, not in the working folder.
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
    // A FIFO is waited for only once there is something to write into it.
    {"fifo_without_reader_inputs_missing_no_wait", POSIX,
     [](Ctx &c) {
         ASSERT_EQ(mkfifo("out.icns", 0644), 0);
         c.args = {"out.icns", "a.png", "b.png"};
         c.err = "Missing file a.png!\nMissing file b.png!\n";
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
    // A FIFO that another process holds, its reader gone, given by its
    // /proc path: waited for, as one reached through a link is.
    {"fifo_of_another_process_waits_for_its_reader", POSIX,
     [](Ctx &c) { c.args[0] = held_fifo(c, "f"); }, unchanged},

    {"empty_directory_as_output_left_alone", 0,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("out.icns", 0755), 0);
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
    {"block_device_at_output_left_alone", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         // A major number for local use: no driver, should one open it.
         if (mknod("out.icns", S_IFBLK | 0600, makedev(240, 0)) != 0)
             c.skip = "no block device can be made here";
     },
     unchanged},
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

    // Streams are written where they stand.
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
    // However a descriptor's path is spelt: a socket, which no path opens,
    // and a pipe are reached through the descriptor itself.
    {"descriptor_path_with_two_slashes_to_a_socket_written_through", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "//dev/fd/1";
         c.out_socket = true;
     },
     to_stdout},
    {"descriptor_path_with_a_dot_folder_to_a_socket_written_through", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/./fd/1";
         c.out_socket = true;
     },
     to_stdout},
    {"proc_descriptor_path_with_a_dot_folder_to_a_pipe_written_through", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/proc/self/./fd/1";
         c.out_pipe = true;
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
    // Any number the system takes for a descriptor is one, seven digits
    // and more; past the largest, or with a leading zero, it is none.
    {"descriptor_link_to_closed_descriptor_1000000_left_alone", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/1000000"); }, unchanged},
    {"look_alike_fd_past_the_largest_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/2147483648"); }, packed},
    {"look_alike_fd_with_a_leading_zero_replaced", POSIX,
     [](Ctx &c) { link_to(c, "/proc/self/fd/01"); }, packed},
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
    // The command's own descriptor is told from the path alone: whatever a
    // /proc that is no procfs holds there is left alone.
    {"own_descriptor_path_over_a_file_on_a_fake_proc_left_alone",
     POSIX | MOUNTS, [](Ctx &c) { fake_own_descriptor(c, "echo keep >$fd"); },
     unchanged},
    {"own_descriptor_path_over_a_link_on_a_fake_proc_left_alone",
     POSIX | MOUNTS,
     [](Ctx &c) {
         put("target", old_icon);
         fake_own_descriptor(c, "ln -s \"$PWD/target\" $fd");
     },
     unchanged},
    // A /dev as OpenRC lays it (stdout -> fd/1, fd -> /proc/self/fd), as
    // in a build's chroot without /proc: stdout is told by its links'
    // text, descriptor 1, written through and kept.
    {"descriptor_link_in_a_dev_as_openrc_lays_it_without_proc_kept",
     POSIX | ROOT | BIND | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(mkdir("dev", 0755), 0);
         ASSERT_EQ(symlink("/proc/self/fd", "dev/fd"), 0);
         ASSERT_EQ(symlink("fd/1", "dev/stdout"), 0);
         c.args[0] = "/dev/stdout";
         c.dev = "dev";
         c.hide_proc = true;
         c.out_pipe = true;
     },
     to_stdout},
    // Relative links to a descriptor, and a relative output path: the
    // folder of descriptors is known however the system reaches it.
    {"relative_link_through_an_own_folder_of_descriptors_to_a_pipe", POSIX,
     [](Ctx &c) {
         own_dev_folder(c);
         need_proc(c);
         c.out_pipe = true;
     },
     to_stdout},
    // Where the folder such a link reaches cannot be looked at, it is not
    // known to hold descriptors: refused, and nothing written.
    {"relative_link_through_a_folder_that_cannot_be_looked_at_refused",
     POSIX | FAULT,
     [](Ctx &c) {
         own_dev_folder(c);
         need_proc(c);
         c.out_pipe = true;
         c.fault = "fstat:2:EIO";
     },
     unchanged},
    {"relative_link_where_proc_cannot_be_looked_at_refused", POSIX | FAULT,
     [](Ctx &c) {
         own_dev_folder(c);
         need_proc(c);
         c.out_pipe = true;
         c.fault = "stat:1:EACCES";
     },
     unchanged},
    {"relative_link_up_to_dev_fd_to_a_socket_written_through", POSIX,
     [](Ctx &c) {
         link_to(c, up_to_root() + "dev/fd/1");
         c.out_socket = true;
     },
     to_stdout},
    {"output_in_an_own_link_to_the_folder_of_descriptors_to_a_socket", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         need_proc(c);
         ASSERT_EQ(symlink("/proc/self/fd", "d"), 0);
         c.args[0] = "d/1";
         c.out_socket = true;
     },
     to_stdout},
    // With /proc hidden, where the system cannot resolve them either.
    {"relative_link_through_an_own_folder_of_descriptors_without_proc_refused",
     POSIX | MOUNTS,
     [](Ctx &c) {
         own_dev_folder(c);
         untold(c);
     },
     unchanged},
    {"relative_link_up_to_dev_fd_without_proc_refused", POSIX | MOUNTS,
     [](Ctx &c) {
         link_to(c, up_to_root() + "dev/fd/1");
         untold(c);
     },
     unchanged},
    // But a link into a missing folder, to a name that is no number, leads
    // nowhere: replaced, /proc or not.
    {"own_link_into_a_missing_folder_without_proc_replaced", POSIX | MOUNTS,
     [](Ctx &c) {
         link_to(c, "missing/out.icns");
         c.hide_proc = true;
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
    // A caller's descriptor left non-blocking is written all the same and
    // given back as it was, after a success or a fatal signal alike.
    {"non_blocking_standard_output_given_back_so", POSIX,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/1");
         c.out_nonblock = true;
     },
     to_stdout},
    // Open for direct I/O, which takes only whole aligned blocks, it is
    // written through the cache, and has the flag back.
    {"direct_io_standard_output_written_and_given_back_so", POSIX,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "/dev/fd/1";
         c.out_direct = true;
     },
     to_stdout},
    {"non_blocking_standard_output_given_back_after_a_signal", POSIX | FAULT,
     [](Ctx &c) {
         link_to(c, "/proc/self/fd/1");
         c.out_nonblock = true;
         c.fault = "fwrite:3:SIGTERM";
         c.sig = SIGTERM;
     },
     unchanged},
};

INSTANTIATE_TEST_SUITE_P(Streams, Cli, ::testing::ValuesIn(stream_cases),
                         case_name);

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

// A FIFO that had no reader is opened once the inputs are loaded: one put
// in its place meanwhile, by anyone who may write to its folder, is left
// alone, even with a reader; so is a file that took its number.
TEST_F(Folder, fifo_swapped_while_the_inputs_load_left_alone)
{
    if (windows())
        GTEST_SKIP() << "POSIX FIFOs";
    sparse("big.png", 512L << 20);
    put("b.png", png_b);
    // Another FIFO in its place, with a reader; or none at all, where no
    // file is made either; or a file that reuses the FIFO's number, as
    // ext4 gives a freed one to the next file made in its folder.
    enum Swap { SWAPPED, REMOVED, REUSED };
    for (const Swap swap : {SWAPPED, REMOVED, REUSED}) {
        SCOPED_TRACE(swap == SWAPPED   ? "swapped"
                     : swap == REMOVED ? "removed"
                                       : "its number reused");
        ASSERT_EQ(mkfifo("out.icns", 0644), 0);
        struct stat fifo;
        ASSERT_EQ(lstat("out.icns", &fifo), 0);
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
        // not the new one's; but where a file is to take that number.
        if (swap == REUSED)
            ASSERT_EQ(unlink("out.icns"), 0);
        else
            ASSERT_EQ(rename("out.icns", "found"), 0);
        int reader = -1;
        bool reused = false;
        struct stat st;
        if (swap == SWAPPED) {
            ASSERT_EQ(mkfifo("out.icns", 0644), 0);
            reader = open("out.icns", O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        } else if (swap == REUSED) {
            put("out.icns", "precious");
            reused = lstat("out.icns", &st) == 0 && st.st_ino == fifo.st_ino &&
                     st.st_dev == fifo.st_dev;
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
        if (swap == SWAPPED)
            EXPECT_TRUE(lstat("out.icns", &st) == 0 && S_ISFIFO(st.st_mode));
        else if (swap == REMOVED)
            EXPECT_NE(lstat("out.icns", &st), 0)
                << "a file was made in the FIFO's place";
        else if (reused)
            EXPECT_EQ(slurp("out.icns"), "precious")
                << "the file of the FIFO's number was written into";
        else
            printf("note: this file system gave the file another number\n");
        unlink("out.icns");
        unlink("found");
    }
}

} // namespace
} // namespace cli
