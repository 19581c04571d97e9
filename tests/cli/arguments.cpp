// Arguments and inputs, before anything is done at the output path: the
// usage message; the loader's messages, for inputs missing, empty, too
// large, unreadable or no files at all, and the bounds of their sizes; the
// icon's layout; an output that names an input, however it names it,
// refused; and names and paths: bytes that are no UTF-8, names beyond any
// one code page, paths up to the system's limits and past them.

#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

const char thp_path[] = "/sys/kernel/mm/transparent_hugepage/enabled";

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

void
usage_case(Ctx &c, size_t nargs)
{
    put("a.png", png_a);
    put("out.icns", old_icon);
    const char *words[] = {"out.icns", "a.png", "a.png", "a.png", "a.png"};
    c.args.assign(words, words + nargs);
    c.err = usage_text;
}

const Case argument_cases[] = {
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
    {"one_byte_over_32_bits_1x_at_its_bound_refused_unread", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         sparse_pair(c, 2147483647L, 2147483625L);
         c.err = "Images too large for out.icns!\n";
     },
     no_output},
    {"one_byte_over_32_bits_2x_at_its_bound_refused_unread", RLIMIT | UNLIMITED,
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
    // Each input is closed once read: six descriptors are enough, the
    // standard three, the output's folder, the new file, and the stream
    // that writes it, closed before the file is named.
    {"six_descriptors_are_enough", RLIMIT | UNLIMITED,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.nofile = 6;
     },
     packed},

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
    // Told by its descriptor, not its name: without /proc, standard output
    // that the caller opened on an input, reached as /dev/stdout is, is
    // still that input. (A link of the case's own, never the system's
    // /dev/stdout, which a broken build would replace.)
    {"descriptor_output_on_an_input_without_proc_refused",
     POSIX | ROOT | MOUNTS,
     [](Ctx &c) {
         two_pngs(c);
         ASSERT_EQ(symlink("/proc/self/fd/1", "out.icns"), 0);
         c.shell_first = "exec >>a.png";
         c.hide_proc = true;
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
};

INSTANTIATE_TEST_SUITE_P(Arguments, Cli, ::testing::ValuesIn(argument_cases),
                         case_name);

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

} // namespace
} // namespace cli
