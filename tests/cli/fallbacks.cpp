// The fallbacks of the layers' tables, where the new file cannot take the
// output's place and the old file is rewritten in place (IN_PLACE), or
// the run fails: no room for the new file (ENOSPC, EDQUOT), and no
// rewrite of an old file that has another name; NAMED that cannot be made
// (no name free in 100, a folder this user may not write); the rename
// refused (EPERM, EACCES, EXDEV, a file mounted at the path); a write in
// place that fails. And the row of sticky folders that all may write to:
// whose file there is replaced, rewritten in place or left alone.

#include "harness.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace cli
{
namespace
{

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

const Case fallback_cases[] = {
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
    // No room told only by the close, as a network file system may tell
    // it: the same, whichever way the new file was written.
    {"no_room_at_the_close_old_icon_rewritten_in_place", FAULT,
     [](Ctx &c) {
         failing_write(c, "fclose:3:ENOSPC");
         if (!windows())
             c.err = "";
     },
     [](Ctx &c) { windows() ? no_output(c) : packed(c); }},
    {"no_room_at_the_close_of_a_named_file_old_icon_rewritten_in_place", FAULT,
     [](Ctx &c) {
         failing_write(c, (named_only + ",fclose:3:ENOSPC").c_str());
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
    // No name free means the same for a file made without a name, whole
    // when it is to be named.
    {"no_name_free_in_100_for_the_unnamed_file_old_output_rewritten_in_place",
     FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "linkat:1-100:EEXIST";
         no_unnamed_file_skips(c);
     },
     packed, [](const Ctx &c) { EXPECT_EQ(creates(c).size(), 100u); }},
    // A new file that cannot be made where the old icon stands: the old
    // icon is rewritten in place, and emptied if that write fails.
    {"new_file_refused_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = named_only + ",openat_excl:1:EACCES";
     },
     packed},
    // Any other error making or naming the new file is no folder this user
    // may not write: the run ends, the old icon neither rewritten nor kept.
    {"new_file_that_meets_eio_ends_the_run", FAULT,
     [](Ctx &c) {
         failing_write(c, (named_only + ",openat_excl:1:EIO").c_str());
         c.err = "";
     },
     no_output},
    {"new_file_that_meets_enomem_ends_the_run", FAULT,
     [](Ctx &c) {
         failing_write(c, (named_only + ",openat_excl:1:ENOMEM").c_str());
         c.err = "";
     },
     no_output},
    // With /proc hidden, as in a build's chroot, the new file has a name
    // from the start.
    {"new_file_that_meets_emfile_without_proc_ends_the_run", FAULT | MOUNTS,
     [](Ctx &c) {
         failing_write(c, "openat_excl:1:EMFILE");
         c.err = "";
         c.hide_proc = true;
     },
     no_output},
    {"unnamed_file_that_meets_eio_ends_the_run", FAULT,
     [](Ctx &c) {
         failing_write(c, "openat_tmpfile:1:EIO");
         c.err = "";
         no_unnamed_file_skips(c);
     },
     no_output},
    // The stream of the first file made, after the two inputs'.
    {"new_file_whose_stream_cannot_be_made_ends_the_run", POSIX | FAULT,
     [](Ctx &c) {
         failing_write(c, "fdopen:3:ENOMEM");
         c.err = "";
     },
     no_output},
    {"unnamed_file_whose_naming_meets_enomem_fails", FAULT,
     [](Ctx &c) {
         failing_write(c, "linkat:1:ENOMEM");
         no_unnamed_file_skips(c);
     },
     no_output},
    {"failed_write_in_place_fails", FAULT,
     [](Ctx &c) {
         failing_write(c,
                       (rename_refused("EACCES") + ",fwrite:13:EIO").c_str());
     },
     no_output},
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

    // Rewritten in place, a longer old icon leaves nothing of itself.
    {"refused_rename_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", pattern(5000, 9));
         c.fault = "renameat:1-*:EPERM";
     },
     packed},
    // So too for a file named from the start.
    {"refused_rename_of_a_named_file_old_output_rewritten_in_place", FAULT,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", pattern(5000, 9));
         c.fault = named_only + ",renameat:1-*:EPERM";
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
    // In a sticky folder that all may write to, a file of neither this user
    // nor the folder's owner may be planted: never written into.
    {"sticky_folder_another_users_writable_file_left_alone", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0666);
         ASSERT_EQ(chown("shared/out.icns", other, other), 0);
     },
     unchanged},
    // Nor is another user's link there replaced, which only its owner, the
    // folder's owner or root may: the run fails and the link stays. Nor is
    // another user's device written into.
    {"sticky_folder_another_users_link_fails_and_stays", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0644);
         ASSERT_EQ(unlink("shared/out.icns"), 0);
         ASSERT_EQ(symlink("target", "shared/out.icns"), 0);
         ASSERT_EQ(lchown("shared/out.icns", other, other), 0);
         c.err = "Failed to write shared/out.icns!\n";
     },
     unchanged},
    {"sticky_folder_another_users_device_left_alone", POSIX | ROOT,
     [](Ctx &c) {
         sticky_case(c, 0644);
         device(c, "shared/null", 3);
         ASSERT_EQ(chown("shared/null", other, other), 0);
         c.args[0] = "shared/null";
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
};

INSTANTIATE_TEST_SUITE_P(Fallbacks, Cli, ::testing::ValuesIn(fallback_cases),
                         case_name);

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

} // namespace
} // namespace cli
