// What only the Windows layer has, the rows of its table: the move over
// the output, tried again for about a second, which gives way to the
// rewrite in place; the new file's mark for deletion, lifted only for
// each try; a console's control event; a file's stream and a named pipe
// at the output. Run under wine by the native cli_test, with QUORREL_BIN
// naming quorrel.exe; skipped elsewhere.

#include "harness.h"

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

const Case windows_cases[] = {
    // Windows: a move that another process holds up past its second of
    // tries gives way to the old file rewritten in place; a kill during
    // those tries leaves nothing, the new file marked for deletion through
    // them; a mark that cannot be lifted fails the run, the new file gone
    // with its handle.
    {"move_held_up_past_its_tries_old_output_rewritten_in_place",
     FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION";
     },
     packed},
    {"kill_during_the_moves_tries_leaves_nothing", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION,sleep:2:SIGKILL";
         c.sig = SIGKILL;
     },
     unchanged},
    {"mark_that_cannot_be_lifted_fails", FAULT | WINDOWS,
     [](Ctx &c) { failing_write(c, "mark:2:ERROR_ACCESS_DENIED"); }, no_output},
    // So too at a later try, not taken for a refused move: the mark is
    // the first of each try (set, lifted, put back, lifted again).
    {"mark_that_cannot_be_lifted_at_a_later_try_fails", FAULT | WINDOWS,
     [](Ctx &c) {
         failing_write(c, "renameat:1:ERROR_SHARING_VIOLATION,"
                          "mark:4:ERROR_ACCESS_DENIED");
     },
     no_output},
    // Nor does a new file that cannot be marked stop the run; where the run
    // then fails, it is removed by name.
    {"new_file_that_cannot_be_marked_still_moved", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "mark:1:ERROR_ACCESS_DENIED";
     },
     packed},
    {"new_file_that_cannot_be_marked_removed_after_a_failed_write",
     FAULT | WINDOWS,
     [](Ctx &c) {
         failing_write(c, "mark:1:ERROR_ACCESS_DENIED,fwrite:2:EIO");
     },
     no_output},
    // A mark that cannot be put back after a refused move: the new file is
    // removed by name once the move is given up, and the old file
    // rewritten in place.
    {"new_file_whose_mark_cannot_be_put_back_removed", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION,"
                   "mark:3-*:ERROR_ACCESS_DENIED";
     },
     packed},
    // A console's Ctrl+C during the rewrite in place empties the file, as
    // a fatal signal does on Unix, and ends the run as the system's own
    // handler would (STATUS_CONTROL_C_EXIT); during the move it waits for
    // the move, then the new file goes with the process.
    {"console_event_during_the_rewrite_in_place_empties_it", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", pattern(100000, 5));
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_NOT_SAME_DEVICE,fwrite:12:CTRL_C";
         c.status = 0xC000013A & 0xFF;
     },
     [](Ctx &c) { c.after["out.icns"] = file(""); }},
    {"console_event_during_the_move_leaves_the_new_icon", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1:CTRL_C";
         c.status = 0xC000013A & 0xFF;
     },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    // A name with a stream (NAME:STREAM) names no file that a new one can
    // replace: refused, and nothing made beside it.
    {"output_naming_a_files_stream_refused", WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         c.args[0] = "out.icns:stream";
     },
     unchanged},
};

INSTANTIATE_TEST_SUITE_P(Windows, Cli, ::testing::ValuesIn(windows_cases),
                         case_name);

// On Windows a named pipe at the output is written where it stands, opened
// once: its one instance goes to the icon, none to learning what it is.
TEST_F(Folder, named_pipe_at_the_output_written_through_its_one_instance)
{
    if (!windows())
        GTEST_SKIP() << "Windows's named pipes";
    const std::string bin = binary();
    const std::string server =
        bin.substr(0, bin.rfind('/') + 1) + "tests/win_pipe.exe";
    if (access(server.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no win_pipe.exe beside the command's tests";
    put("a.png", png_a);
    put("b.png", png_b);
    const std::string name = "quorrel-test-" + std::to_string(getpid());
    std::vector<std::string> words = runner();
    for (const std::string &w :
         {server, name, std::string("ready"), std::string("got")})
        words.push_back(w);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(122);
    }
    ASSERT_GT(pid, 0);
    for (int ms = 0; ms < 20000 && access("ready", F_OK) != 0; ms += 10)
        usleep(10000);
    Ctx c;
    c.args = {"\\\\.\\pipe\\" + name, "a.png", "b.png"};
    EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
    EXPECT_EQ(slurp(root + "/stderr"), "");
    int status = -1;
    for (int ms = 0; ms < 20000 && waitpid(pid, &status, WNOHANG) == 0;
         ms += 10)
        usleep(10000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file(slurp("got")), file(icns(png_a, png_b)));
}

} // namespace
} // namespace cli
