// What only the Windows layer has, the rows of its table: the move over
// the output, tried again for about a second, which gives way to the
// rewrite in place; the new file's mark for deletion, lifted only for
// each try; a read-only old file; a console's control event, delivered as
// wine delivers one; an old file that another program holds; links that
// open as what they lead to; other spellings of the output's name; a
// file's stream and named pipes at the output. Run under wine by the
// native cli_test, with QUORREL_BIN naming quorrel.exe; skipped elsewhere.

#include "harness.h"

#include <csignal>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{

// How wine shows STATUS_CONTROL_C_EXIT, the end of a console's control
// event.
const int control_c_exit = 0xC000013A & 0xFF;

// The moves and attribute changes of the read-only old file that the fault
// library logged, in order.
std::vector<std::string>
moves_and_attributes(const Ctx &c)
{
    std::vector<std::string> got;
    std::istringstream log(slurp(c.log));
    for (std::string line; std::getline(log, line);)
        if (line.rfind("chmod ", 0) == 0)
            got.push_back(line);
        else if (line.rfind("renameat ", 0) == 0)
            got.push_back("renameat");
    return got;
}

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
    // An error that making the new file does not foresee, as a disk's,
    // ends the run there: nothing is created, the old icon removed, and
    // nothing rewritten in place.
    {"new_file_that_meets_an_io_error_ends_the_run", FAULT | WINDOWS,
     [](Ctx &c) {
         failing_write(c, "openat_excl:1:EIO");
         c.err = "";
     },
     no_output},
    // A read-only old icon is replaced, as a rename replaces one on Unix:
    // its attribute is lifted for each try of the move, which a move may
    // not replace, and put back after a try that failed.
    {"read_only_old_icon_replaced_after_a_refused_try", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         ASSERT_EQ(chmod("out.icns", 0444), 0);
         c.fault = "renameat:1:ERROR_ACCESS_DENIED";
     },
     packed,
     [](const Ctx &c) {
         EXPECT_EQ(moves_and_attributes(c),
                   (std::vector<std::string>{"chmod writable", "renameat",
                                             "chmod read-only",
                                             "chmod writable", "renameat"}));
     }},
    // A console's Ctrl+C, delivered as wine delivers one, ends the run
    // with the status the system gives (STATUS_CONTROL_C_EXIT) whenever
    // it comes: while the inputs load, nothing is undone and the old icon
    // stays; during the rewrite in place the file is emptied, as a fatal
    // signal empties it on Unix; during the move's tries the new file goes
    // with the process; during the move itself it waits for the move.
    {"console_event_while_the_inputs_load_ends_the_run", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "fread:1:CTRL_C";
         c.status = control_c_exit;
     },
     unchanged},
    {"console_event_during_the_rewrite_in_place_empties_it", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("a.png", pattern(100000, 5));
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_NOT_SAME_DEVICE,fwrite:12:CTRL_C";
         c.status = control_c_exit;
     },
     [](Ctx &c) { c.after["out.icns"] = file(""); }},
    {"console_event_during_the_moves_tries_leaves_the_old_icon",
     FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1-*:ERROR_SHARING_VIOLATION,sleep:2:CTRL_C";
         c.status = control_c_exit;
     },
     unchanged},
    {"console_event_during_the_move_leaves_the_new_icon", FAULT | WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("out.icns", old_icon);
         c.fault = "renameat:1:CTRL_C";
         c.status = control_c_exit;
     },
     [](Ctx &c) { c.after["out.icns"] = file(icns(png_a, png_b)); }},
    // A link at the output, which wine opens as the file it leads to: the
    // link is replaced, as on Unix; after a failure it stays, and so does
    // what it leads to, which a removal through the link would take.
    {"link_at_the_output_replaced", WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("target", old_icon);
         ASSERT_EQ(symlink("target", "out.icns"), 0);
     },
     packed},
    {"link_at_the_output_kept_with_what_it_leads_to_after_a_failure", WINDOWS,
     [](Ctx &c) {
         two_pngs(c);
         put("target", old_icon);
         ASSERT_EQ(symlink("target", "out.icns"), 0);
         c.args[1] = "missing.png";
         c.err = "Missing file missing.png!\n";
     },
     unchanged},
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

// ---- Cases that need another Windows program beside the command. ----

// The tests' other Windows program, beside the command's tests; "" if
// there is none.
std::string
helper()
{
    const std::string bin = binary();
    const std::string path =
        bin.substr(0, bin.rfind('/') + 1) + "tests/win_helper.exe";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// Starts the helper with args, under the runner, its output into files of
// root's. Returns its process id, or -1.
pid_t
start_helper(const std::string &root, const std::vector<std::string> &args)
{
    std::vector<std::string> words = runner();
    words.push_back(helper());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const std::string out = root + "/helper.out", err = root + "/helper.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || fo < 0 || fe < 0 || dup2(in, 0) < 0 || dup2(fo, 1) < 0 ||
            dup2(fe, 2) < 0)
            _exit(120);
        execvp(argv[0], argv.data());
        _exit(122);
    }
    return pid;
}

// Waits up to twenty seconds for the file path to exist. Returns whether
// it does.
bool
wait_for(const std::string &path)
{
    for (int ms = 0; ms < 20000 && access(path.c_str(), F_OK) != 0; ms += 5)
        usleep(5000);
    return access(path.c_str(), F_OK) == 0;
}

// Waits up to twenty seconds for process pid to end, then kills it.
// Returns its exit status, or -1.
int
finish(pid_t pid)
{
    int status = -1;
    for (int ms = 0; ms < 20000 && waitpid(pid, &status, WNOHANG) == 0; ms += 5)
        usleep(5000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the helper with args to its end. Returns its standard output.
std::string
helper_says(const std::string &root, const std::vector<std::string> &args)
{
    const pid_t pid = start_helper(root, args);
    EXPECT_EQ(finish(pid), 0) << slurp(root + "/helper.err");
    return slurp(root + "/helper.out");
}

// On Windows a named pipe at the output is written where it stands, opened
// once: its one instance goes to the icon, none to learning what it is;
// and so under either prefix of the device namespace.
TEST_F(Folder, named_pipe_at_the_output_written_through_its_one_instance)
{
    if (!windows() || helper().empty())
        GTEST_SKIP() << "Windows's named pipes, with win_helper.exe";
    for (const char *prefix : {"\\\\.\\pipe\\", "\\\\?\\pipe\\"}) {
        SCOPED_TRACE(prefix);
        fresh_work();
        put("a.png", png_a);
        put("b.png", png_b);
        const std::string name = "quorrel-test-" + std::to_string(getpid());
        const pid_t server =
            start_helper(root, {"pipe", name, work + "/ready", work + "/got"});
        ASSERT_GT(server, 0);
        ASSERT_TRUE(wait_for("ready")) << slurp(root + "/helper.err");
        Ctx c;
        c.args = {prefix + name, "a.png", "b.png"};
        EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
        EXPECT_EQ(slurp(root + "/stderr"), "");
        EXPECT_EQ(finish(server), 0);
        EXPECT_EQ(file(slurp("got")), file(icns(png_a, png_b)));
    }
}

// A Ctrl+C from another program on the command's console, through the
// system's console as GenerateConsoleCtrlEvent sends it, while a pipe
// whose one instance another client holds is waited for: the run ends
// with the system's status for it, and nothing reaches the pipe. The
// command's trace tells when it has found the pipe busy, once its inputs
// are loaded.
TEST_F(Folder, console_event_from_another_program_while_a_busy_pipe_is_waited)
{
    if (!windows() || helper().empty() || !faults_here())
        GTEST_SKIP() << "Windows's consoles and named pipes, with "
                        "win_helper.exe and quorrel-faults.exe";
    put("a.png", png_a);
    put("b.png", png_b);
    const std::string name = "quorrel-test-" + std::to_string(getpid());
    const std::string pipe = "\\\\.\\pipe\\" + name;
    const pid_t server =
        start_helper(root, {"pipe", name, work + "/ready", work + "/got"});
    ASSERT_TRUE(wait_for("ready"));
    const pid_t client = start_helper(
        root, {"hold", pipe, "w", "rw", work + "/held", work + "/gone"});
    ASSERT_TRUE(wait_for("held"));
    const std::string bin = binary();
    // The trace goes to the command through the helper's environment.
    const std::string trace = root + "/trace";
    ASSERT_EQ(setenv("QUORREL_FAULT_TRACE", trace.c_str(), 1), 0);
    Ctx c;
    c.bin = helper();
    c.args = {"console",
              work + "/event",
              bin.substr(0, bin.rfind('/') + 1) + "tests/quorrel-faults.exe",
              pipe,
              "a.png",
              "b.png"};
    const pid_t pid = spawn(".", c, root + "/stdout", root + "/stderr");
    unsetenv("QUORREL_FAULT_TRACE");
    ASSERT_GT(pid, 0);
    bool busy = false;
    for (int ms = 0; !busy && ms < 20000; ms += 5) {
        usleep(5000);
        const std::string calls = slurp(trace);
        const size_t loaded = calls.rfind("fread\n");
        busy = loaded != std::string::npos &&
               calls.find("openat failed\n", loaded) != std::string::npos;
    }
    EXPECT_TRUE(busy) << slurp(trace);
    put("event", "");
    EXPECT_EQ(finish(pid), control_c_exit);
    EXPECT_EQ(slurp(root + "/stderr"), "");
    put("gone", "");
    EXPECT_EQ(finish(client), 0);
    finish(server);
    EXPECT_EQ(slurp("got"), "");
}

// An old icon that another program holds open past the move's second of
// tries: rewritten in place where it shares writing; else the run fails
// saying so, and the old icon stays, or goes once let go where its
// deletion is shared, as a failure removes it.
TEST_F(Folder, old_icon_held_by_another_program_past_the_moves_tries)
{
    if (!windows() || helper().empty())
        GTEST_SKIP() << "Windows's sharing modes, with win_helper.exe";
    const char *const held =
        "Failed to write out.icns, held open by another program!\n";
    const struct {
        const char *share; // r, w, d as the holder shares them
        int status;
        const char *err;
        bool rewritten; // the icon at the path, held and after
        bool stays;     // else it goes once let go
    } rows[] = {
        {"-", 255, held, false, true},   {"r", 255, held, false, true},
        {"rd", 255, held, false, false}, {"rw", 0, "", true, true},
        {"rwd", 0, "", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.share);
        fresh_work();
        put("a.png", png_a);
        put("b.png", png_b);
        put("out.icns", old_icon);
        const pid_t holder =
            start_helper(root, {"hold", "out.icns", "r", row.share,
                                root + "/held", root + "/gone"});
        ASSERT_TRUE(wait_for(root + "/held")) << slurp(root + "/helper.err");
        Ctx c;
        c.args = {"out.icns", "a.png", "b.png"};
        EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), row.status);
        EXPECT_EQ(without_cr(slurp(root + "/stderr")), row.err);
        const std::string icon =
            file(row.rewritten ? icns(png_a, png_b) : old_icon);
        Tree expected = {
            {"a.png", file(png_a)}, {"b.png", file(png_b)}, {"out.icns", icon}};
        EXPECT_EQ(snapshot("."), expected);
        put(root + "/gone", "");
        EXPECT_EQ(finish(holder), 0);
        unlink((root + "/held").c_str());
        unlink((root + "/gone").c_str());
        if (!row.stays)
            expected.erase("out.icns");
        // Wine's server removes a file marked for deletion as its last
        // handle closes, a moment after the holder has ended.
        for (int tries = 0; tries < 10 && snapshot(".") != expected; tries++)
            usleep(20000);
        EXPECT_EQ(snapshot("."), expected);
    }
}

// A link at the output, whose target another program holds sharing its
// writing: wine opens the link as its target, and will not move a file
// over it while that is open. The run fails, never writing through the
// link, and leaves both as they were.
TEST_F(Folder, link_whose_target_is_held_never_written_through)
{
    if (!windows() || helper().empty())
        GTEST_SKIP() << "Windows's sharing modes, with win_helper.exe";
    put("a.png", png_a);
    put("b.png", png_b);
    put("target", old_icon);
    ASSERT_EQ(symlink("target", "out.icns"), 0);
    const pid_t holder = start_helper(
        root, {"hold", "target", "r", "rw", root + "/held", root + "/gone"});
    ASSERT_TRUE(wait_for(root + "/held")) << slurp(root + "/helper.err");
    const Tree before = snapshot(".");
    Ctx c;
    c.args = {"out.icns", "a.png", "b.png"};
    EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 255);
    EXPECT_EQ(without_cr(slurp(root + "/stderr")),
              "Failed to write out.icns!\n");
    put(root + "/gone", "");
    EXPECT_EQ(finish(holder), 0);
    EXPECT_EQ(snapshot("."), before);
}

// The output named otherwise than its folder lists it, in another case or
// by its 8.3 name: the new file is moved over the name listed, which a
// move would otherwise replace by the spelling given, and takes its name
// from it.
TEST_F(Folder, output_spelt_otherwise_replaced_under_its_own_name)
{
    if (!windows() || helper().empty() || !faults_here())
        GTEST_SKIP() << "Windows's names, with win_helper.exe and "
                        "quorrel-faults.exe";
    for (const std::string listed : {"out.icns", "a long file name.icns"}) {
        SCOPED_TRACE(listed);
        fresh_work();
        put("a.png", png_a);
        put("b.png", png_b);
        put(listed, old_icon);
        const std::string given =
            listed == "out.icns"
                ? "OUT.ICNS"
                : helper_says(root, {"short", work + "/" + listed});
        ASSERT_FALSE(given.empty());
        Ctx c;
        c.args = {given.substr(0, given.find_first_of("\r\n")), "a.png",
                  "b.png"};
        c.log = root + "/fault.log";
        unlink(c.log.c_str());
        EXPECT_EQ(run(".", c, root + "/stdout", root + "/stderr"), 0);
        EXPECT_EQ(slurp(root + "/stderr"), "");
        const Tree expected = {{"a.png", file(png_a)},
                               {"b.png", file(png_b)},
                               {listed, file(icns(png_a, png_b))}};
        EXPECT_EQ(snapshot("."), expected);
        const std::string log = slurp(c.log);
        const size_t move = log.find("renameat ." + listed + ".");
        ASSERT_NE(move, std::string::npos) << log;
        EXPECT_EQ(log.substr(log.find('\n', move) - listed.size() - 1,
                             listed.size() + 2),
                  " " + listed + "\n")
            << log;
    }
}

} // namespace
} // namespace cli
