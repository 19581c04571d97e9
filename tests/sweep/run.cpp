// The promises under every fault, as SQLite's I/O-error and crash loops
// prove its own. For each situation that may stand at the output path
// (situations.cpp), a run that succeeds is traced first, through the fault
// library; that trace is the plan. Then the run is made again once for
// each call of the plan:
//
//   - that call failing with each error it can return, then with EIO and
//     ENOSPC from there on, as a disk gone bad or full;
//   - a signal that ends a process delivered just before it (SIGKILL, the
//     two the C library keeps for itself, three others in turn; on Windows
//     a kill, or a console's Ctrl+C), and where a situation has them,
//     signals the harness sends while the command waits in its open of a
//     FIFO and while its write into a full pipe blocks;
//   - past the point where the output path has been looked at, a rival
//     acting on the path just before it (another run's newer icon, the
//     folder renamed and made again, another user's link, a file for the
//     FIFO, the old file removed or written into), alone, and again with
//     the plan's commit failing after it.
//
// After each run of a fault the model of the manual (unix.cpp, on the
// rules of rules.h) reads its trace and predicts, exactly, the route it
// takes, its exit status and messages, what every entry of the folder
// holds, what went into the stream and whether a caller's descriptor has
// its flags back; a run that differs in any of them breaks a promise.
// After a rival, the promises that hold whatever it did are checked
// (rivals.cpp). Windows's runs keep, for now, the looser promises of
// loose.cpp.
//
// It prints each promise broken, with the situation, the fault and the
// call it met, and one line for the whole: "sweep (SYSTEM): N runs in M
// situations, R with a rival, K promises broken". QUORREL_SWEEP=full
// delivers every signal at every call; QUORREL_SWEEP_ONLY runs the
// situations whose names hold its text; QUORREL_SWEEP_JOBS sets how many
// situations run at once (2); QUORREL_SWEEP_SHOW how many broken promises
// are printed (200).

#include "rules.h"
#include "sweep.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace sweep
{

namespace
{

void
walk(const std::string &dir, const std::string &prefix, Entries &t)
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name, rel = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        Entry &en = t[rel];
        en.dev = st.st_dev;
        en.ino = st.st_ino;
        en.uid = st.st_uid;
        en.links = st.st_nlink;
        en.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            en.bytes = slurp(path);
            en.what = "file";
        } else if (S_ISDIR(st.st_mode)) {
            en.what = "dir";
            walk(path, rel + "/", t);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            en.what = "link to " + std::string(target, n > 0 ? size_t(n) : 0);
        } else if (S_ISCHR(st.st_mode)) {
            en.what = "char device " + std::to_string(major(st.st_rdev)) + ":" +
                      std::to_string(minor(st.st_rdev));
        } else if (S_ISFIFO(st.st_mode)) {
            en.what = "fifo";
        } else {
            en.what = "other";
        }
    }
    closedir(d);
}

// The signals delivered before the call numbered k: every one that ends a
// process, or SIGKILL, the C library's own two and three others in turn.
std::vector<int>
signals_before(int k, bool full)
{
    if (windows()) // a kill, and a console's Ctrl+C
        return {SIGKILL, SIGINT};
    std::vector<int> all;
    for (int sig = 1; sig <= SIGRTMAX; sig++)
        if (ends_a_process(sig))
            all.push_back(sig);
    if (full)
        return all;
    std::vector<int> some = {SIGKILL, 32, 33};
    for (size_t j = 0; j < 3; j++)
        some.push_back(all[(size_t(k) * 3 + j) % all.size()]);
    return some;
}

// The signals the harness sends where no call marks the moment: one of
// each kind the manual tells apart.
const int harness_signals[] = {SIGKILL, SIGTERM, SIGINT, SIGPIPE,
                               32,      33,      34,     SIGSEGV};

// The system the command under test is built for, as the summary tells it.
std::string
system_name()
{
    if (windows())
        return "windows";
#ifdef QUORREL_POSIX_ONLY
    return "linux, portable layer";
#else
    return "linux";
#endif
}

// What a situation needs that is missing here, or "".
std::string
missing(unsigned needs)
{
    if (windows() && (needs & (POSIX | ROOT | MOUNTS | BIND)))
        return "not on Windows";
    if ((needs & ROOT) && geteuid() != 0)
        return "needs root";
    if ((needs & (MOUNTS | BIND)) && !mounts_can_be_private())
        return "needs mount namespaces";
    if ((needs & MOUNTS) && sanitized())
        return "the sanitizers need /proc";
    return "";
}

// Removes path and everything under it; a run's folder is removed
// thousands of times, and a shell for each would cost more than the run.
void
remove_tree(const std::string &path)
{
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder for a run, made the working one: root/work.
void
fresh(const std::string &root, const std::string &work)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    remove_tree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
}

// The container of the images a.png and b.png of the work folder.
std::string
icon_of(const Entries &before)
{
    const auto a = before.find("a.png"), b = before.find("b.png");
    if (a == before.end() || b == before.end())
        return "";
    return icns(a->second.bytes, b->second.bytes);
}

// Runs situation s in root, with fault f (none if its rule is empty), and
// checks the promises. Returns the promises broken; fills *calls with the
// run's calls, where asked, and *wine with what tells that wine ended the
// run, if anything does.
std::vector<std::string>
run_try(const Situation &s, const std::string &root, const Fault &f,
        const std::vector<Call> *plan, std::vector<Call> *calls,
        std::string *skip, std::string *wine = nullptr)
{
    const std::string work = root + "/work", out = root + "/stdout",
                      err = root + "/stderr", trace = root + "/trace";
    fresh(root, work);
    Ctx c;
    s.setup(c);
    if (::testing::Test::HasFatalFailure())
        return {"the situation could not be set up"};
    if (!c.skip.empty()) {
        *skip = c.skip;
        return {};
    }
    if (!f.rule.empty())
        c.fault = c.fault.empty() ? f.rule : c.fault + "," + f.rule;
    if (f.by_harness) {
        (s.in_open ? c.strike_open : c.strike) = f.sig;
        c.late_reader = c.late_reader || s.in_open;
    }
    c.trace = trace;
    // Made beforehand, so that another user's command may write it.
    put(trace, "");
    chmod(trace.c_str(), 0666);
    // A build that took a device's link for a file would replace it, as
    // root: no situation names the system's /dev but through /dev/fd.
    const std::string &output = c.args[0];
    EXPECT_TRUE(!c.dev.empty() || output.rfind("/dev/", 0) != 0 ||
                output.rfind("/dev/fd/", 0) == 0 ||
                output.rfind("/dev/./fd/", 0) == 0)
        << output;
    if (c.as_nobody && !ready_for_nobody(root, c)) {
        *skip = "the command cannot be run by another user here";
        return {};
    }
    const Entries before = entries(work);
    Outcome o;
    bool acted = false;
    if (f.rival != 0) {
        c.pause = root;
        c.on_pause = [&] {
            act(f.rival, work, s.path);
            o.at_rival = entries(work);
            acted = true;
        };
    }
    if (c.out_nonblock) {
        c.out_fd =
            open(out.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
        EXPECT_GE(c.out_fd, 0);
    }
    std::string fifo;
    o.status = run(work, c, out, err, &o.sig, &fifo);
    if (o.status == -2)
        return {"the run did not end, or could not start"};
    if (wine != nullptr && windows())
        *wine = wine_ended(o.status, f.sig == SIGINT ? 0 : f.sig, slurp(err));
    // Under wine, as the fault library ends it: a kill, or the end that a
    // console's control event makes (STATUS_CONTROL_C_EXIT).
    if (windows() && (o.status == 128 + SIGKILL || o.status == 0x3A)) {
        o.sig = o.status == 0x3A ? SIGINT : SIGKILL;
        o.status = -1;
    }
    o.err = windows() ? without_cr(slurp(err)) : slurp(err);
    o.after = entries(work);
    // Wine's server closes the files of a process that ended, and so
    // removes those marked for it, a moment after the process has ended:
    // two seconds, on a loaded machine.
    for (int tries = 0;
         windows() && tries < 100 && o.after.size() > before.size(); tries++) {
        usleep(20000);
        o.after = entries(work);
    }
    o.stream = s.sink == AT_FIFO ? fifo : slurp(out);
    if (c.out_fd >= 0) {
        o.flags_back = (fcntl(c.out_fd, F_GETFL) & O_NONBLOCK) != 0;
        close(c.out_fd);
    }
    o.calls = parse_trace(slurp(trace));
    if (calls != nullptr)
        *calls = o.calls;
    const std::string icon = icon_of(before);
    const Run r{s, c, before, f, icon, c.out_before};
    if (f.rival != 0) {
        if (!acted)
            return {"the run never reached the call the rival waited for"};
        return rival_check(r, o, *plan);
    }
    return windows() ? loose_check(r, o) : exact_check(r, o);
}

// Runs s once with fault f, as run_try does. Where a run broke a promise
// but ended as only wine ends one (see wine_ended), it is run once more
// from a fresh folder, and the second run's promises stand: the command
// never ends a run so, and a run that wine ends again so still counts.
// Writes a note into report for each run that wine ended, with how far the
// command's trace got.
std::vector<std::string>
run_once(const Situation &s, const std::string &root, const Fault &f,
         const std::vector<Call> *plan, std::vector<Call> *calls,
         std::string *skip, FILE *report)
{
    std::string wine;
    std::vector<Call> traced;
    std::vector<std::string> broken =
        run_try(s, root, f, plan, &traced, skip, &wine);
    if (!broken.empty() && !wine.empty()) {
        fprintf(report,
                "note %s: %s: wine ended the run (%s) after %zu calls%s%s, "
                "run once more\n",
                s.name, f.rule.empty() ? "no fault" : f.rule.c_str(),
                wine.c_str(), traced.size(),
                traced.empty() ? "" : ", the last ",
                traced.empty() ? "" : traced.back().line.c_str());
        broken = run_try(s, root, f, plan, &traced, skip);
    }
    if (calls != nullptr)
        *calls = traced;
    return broken;
}

// Whether the plan's call k is within a long run of calls of one name,
// not at its ends (as the command's handlers, installed one signal after
// another): there each call meets its errors, but the lasting ones, the
// signals and the rivals meet the run's first two calls and its last.
bool
within_a_run(const std::vector<Call> &plan, size_t k)
{
    size_t first = k, last = k;
    while (first > 1 && plan[first - 2].name == plan[k - 1].name)
        first--;
    while (last < plan.size() && plan[last].name == plan[k - 1].name)
        last++;
    return last - first + 1 >= 8 && k > first + 1 && k < last;
}

// The faults of a situation whose plan is calls.
std::vector<Fault>
faults_of(const Situation &s, const std::vector<Call> &plan, const Ctx &c,
          bool full)
{
    std::vector<Fault> faults;
    // Under wine a run takes a tenth of a second: there the calls made
    // while the inputs are read, the same in every situation, meet their
    // faults in one.
    size_t first = 1;
    for (size_t k = 1;
         windows() && strcmp(s.name, "file") != 0 && k <= plan.size(); k++)
        if (plan[k - 1].name == "fread")
            first = k + 1;
    const int commit = commit_call(plan);
    for (size_t k = first; k <= plan.size(); k++) {
        const std::string n = std::to_string(k), &name = plan[k - 1].name;
        const auto e = call_errors().find(name);
        if (e == call_errors().end())
            faults.push_back({"", "no error known of " + name, int(k)});
        else
            for (const std::string &err : e->second)
                faults.push_back({"any:" + n + ":" + err, err, int(k), err});
        if (within_a_run(plan, k))
            continue;
        // From a call that cannot fail on, the same as from the next.
        for (const char *err : {"EIO", "ENOSPC"})
            if (e == call_errors().end() || !e->second.empty())
                faults.push_back({"any:" + n + "-*:" + err,
                                  std::string(err) + " from there on", int(k),
                                  err, true});
        for (int sig : signals_before(int(k), full)) {
            Fault f{"any:" + n + ":SIG" + std::to_string(sig),
                    "signal " + std::to_string(sig), int(k)};
            if (windows())
                f = sig == SIGINT
                        ? Fault{"any:" + n + ":CTRL_C", "Ctrl+C", int(k)}
                        : Fault{f.rule, "a kill", int(k)};
            f.sig = sig;
            faults.push_back(f);
        }
        if (s.rivals == 0 || before_finding(plan, c, int(k)))
            continue;
        for (unsigned r = 1; r <= WRITTEN_INTO; r <<= 1) {
            if (!(s.rivals & r))
                continue;
            Fault f{"any:" + n + ":PAUSE", "a rival", int(k)};
            f.rival = r;
            faults.push_back(f);
            // And the run failing at its commit, after the rival.
            if ((r & (NEWER_ICON | PLANTED_LINK | WRITTEN_INTO)) &&
                commit > int(k)) {
                f.rule += ",any:" + std::to_string(commit) + ":EIO";
                f.told = "a rival, then EIO at call " + std::to_string(commit);
                f.fail_at = commit;
                faults.push_back(f);
            }
        }
    }
    if (s.in_open || s.in_write)
        for (int sig : harness_signals) {
            Fault f{"", "signal " + std::to_string(sig) +
                            (s.in_open ? " while it waits for a reader"
                                       : " while its write blocks")};
            f.sig = sig;
            f.by_harness = true;
            faults.push_back(f);
        }
    return faults;
}

const char *const rival_names[] = {
    "another run's newer icon", "the folder renamed and made again",
    "another user's link",      "a file in the FIFO's place",
    "the old file removed",     "another writer's bytes"};

// Runs every fault in situation s, in a folder of its own under base, and
// writes a line for each promise broken into report, then "runs N R" (R:
// with a rival) as its last line. Returns the number broken.
int
sweep_situation(const Situation &s, const std::string &base, FILE *report,
                bool full)
{
    std::string tmpl = base + "/quorrel-sweep-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        return 1;
    const std::string root = tmpl;
    chmod(root.c_str(), 0711);
    std::vector<Call> plan;
    std::string skip;
    const char *rule_only = getenv("QUORREL_SWEEP_RULE");
    long runs = 1, with_rival = 0;
    int broken = 0;
    auto tell = [&](const Fault &f, const std::vector<std::string> &what,
                    const std::string &at) {
        for (const std::string &w : what) {
            fprintf(report, "%s: %s%s: %s\n", s.name, f.told.c_str(),
                    at.c_str(), w.c_str());
            broken++;
        }
    };
    const std::vector<std::string> plain =
        run_once(s, root, Fault(), nullptr, &plan, &skip, report);
    tell(Fault{"", "no fault"}, plain, "");
    if (!plain.empty() && getenv("QUORREL_SWEEP_TRACE") != NULL)
        for (const Call &call : plan)
            fprintf(report, "    %d %s\n", call.number, call.line.c_str());
    if (!skip.empty()) {
        fprintf(report, "skipped %s\nruns 0 0\n", skip.c_str());
        remove_tree(root);
        return 0;
    }
    Ctx c;
    {
        fresh(root, root + "/work");
        s.setup(c);
    }
    for (const Fault &f : faults_of(s, plan, c, full)) {
        const std::string at =
            f.at == 0 ? ""
                      : " before call " + std::to_string(f.at) + " (" +
                            plan[size_t(f.at) - 1].name + ")";
        if (f.rule.empty() && !f.by_harness) { // a call of no known errors
            tell(f, {"the sweep cannot fail it"}, at);
            continue;
        }
        Fault told = f;
        if (f.rival != 0) {
            int k = 0;
            while (!(f.rival & (1u << k)))
                k++;
            told.told =
                std::string(rival_names[k]) +
                (f.fail_at ? ", then EIO at call " + std::to_string(f.fail_at)
                           : "");
        }
        if (rule_only != NULL && f.rule.find(rule_only) == std::string::npos &&
            told.told.find(rule_only) == std::string::npos)
            continue;
        with_rival += f.rival != 0;
        std::vector<Call> calls;
        const std::vector<std::string> what =
            run_once(s, root, f, &plan, &calls, &skip, report);
        tell(told, what, at);
        if (!what.empty() && getenv("QUORREL_SWEEP_TRACE") != NULL)
            for (const Call &call : calls)
                fprintf(report, "    %d %s\n", call.number, call.line.c_str());
        runs++;
    }
    fprintf(report, "runs %ld %ld\n", runs, with_rival);
    remove_tree(root);
    return broken;
}

} // namespace

Entries
entries(const std::string &dir)
{
    Entries t;
    walk(dir, "", t);
    return t;
}

std::string
told(const Entry *e)
{
    if (e == nullptr)
        return "nothing";
    if (e->what != "file")
        return e->what;
    return "a file of " + std::to_string(e->bytes.size()) + " bytes";
}

int
commit_call(const std::vector<Call> &plan)
{
    int commit = 0;
    for (const Call &c : plan)
        if (!c.failed && (c.name == "renameat" || c.name == "linkat" ||
                          (commit == 0 && c.name == "fdatasync")))
            commit = c.number;
    for (const Call &c : plan) // a stream: once it is open
        if (commit == 0 && !c.failed &&
            ((c.name == "openat" && c.args.size() >= 3 &&
              c.args[2].rfind("wr", 0) == 0) ||
             (c.name == "fcntl" && c.args.size() >= 2 && c.args[1] == "dupfd")))
            commit = c.number;
    return commit;
}

bool
before_finding(const std::vector<Call> &plan, const Ctx &c, int k)
{
    for (const Call &call : plan)
        if (!call.args.empty() &&
            (call.args[0] == c.args[1] || call.args[0] == c.args[2] ||
             (call.args.size() > 1 && call.args[1] == c.args[1])))
            return k < call.number;
    return true;
}

namespace
{

TEST(Sweep, every_fault_at_every_call_keeps_the_promises)
{
    if (!faults_here())
        GTEST_SKIP() << "faults are injected only into a native Linux build, "
                        "or a Windows build's quorrel-faults.exe";
    const char *mode = getenv("QUORREL_SWEEP");
    const bool full = mode != NULL && strcmp(mode, "full") == 0;
    const char *only = getenv("QUORREL_SWEEP_ONLY");
    const char *jobs_env = getenv("QUORREL_SWEEP_JOBS");
    const char *show_env = getenv("QUORREL_SWEEP_SHOW");
    const int show = show_env != NULL ? atoi(show_env) : 200;
    const int jobs = jobs_env != NULL ? std::max(1, atoi(jobs_env)) : 2;
    // A file system in memory, where one can be mounted: the command
    // flushes its new file to disk in every run.
    std::string base = cases_base() + "/quorrel-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(&base[0]), nullptr);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const bool in_memory =
        geteuid() == 0 && !windows() && private_mounts() &&
        mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") == 0;

    // Each situation in a process of its own, a few at a time, its report
    // in a file of its own.
    struct Job {
        const Situation *s;
        std::string report;
        pid_t pid = -1;
    };
    std::vector<Job> todo;
    for (const Situation &s :
         windows() ? windows_situations() : unix_situations())
        if (only == NULL || strstr(s.name, only) != NULL)
            todo.push_back({&s, "", -1});
    std::string dir = cases_base() + "/quorrel-sweep-reports-XXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    size_t started = 0, running = 0;
    for (Job &j : todo)
        j.report = dir + "/" + j.s->name;
    while (started < todo.size() || running > 0) {
        if (running < size_t(jobs) && started < todo.size()) {
            Job &j = todo[started++];
            const std::string why = missing(j.s->needs);
            if (!why.empty()) {
                FILE *fp = fopen(j.report.c_str(), "w");
                ASSERT_NE(fp, nullptr);
                fprintf(fp, "skipped %s\nruns 0 0\n", why.c_str());
                fclose(fp);
                continue;
            }
            j.pid = fork();
            if (j.pid == 0) {
                FILE *fp = fopen(j.report.c_str(), "w");
                if (fp == NULL)
                    _exit(1);
                sweep_situation(*j.s, base, fp, full);
                fclose(fp);
                _exit(0);
            }
            ASSERT_GT(j.pid, 0);
            running++;
            continue;
        }
        int status;
        const pid_t pid = wait(&status);
        ASSERT_GT(pid, 0);
        running--;
        for (Job &j : todo)
            if (j.pid == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << j.s->name << ": the sweep's own process failed";
                j.pid = -1;
            }
    }

    long runs = 0, with_rival = 0;
    int situations = 0, broken = 0;
    for (const Job &j : todo) {
        std::istringstream report(slurp(j.report));
        bool ran = true;
        for (std::string line; std::getline(report, line);) {
            if (line.rfind("runs ", 0) == 0) {
                std::istringstream counts(line.substr(5));
                long n = 0, r = 0;
                counts >> n >> r;
                runs += n;
                with_rival += r;
            } else if (line.rfind("note ", 0) == 0) {
                printf("sweep (%s): note: %s\n", system_name().c_str(),
                       line.c_str() + 5);
            } else if (line.rfind("    ", 0) == 0) {
                if (broken <= show)
                    printf("%s\n", line.c_str());
            } else if (line.rfind("skipped ", 0) == 0) {
                printf("sweep (%s): %s skipped: %s\n", system_name().c_str(),
                       j.s->name, line.c_str() + 8);
                ran = false;
            } else {
                if (broken < show)
                    printf("sweep (%s): %s\n", system_name().c_str(),
                           line.c_str());
                broken++;
            }
        }
        situations += ran;
        unlink(j.report.c_str());
    }
    rmdir(dir.c_str());
    if (in_memory)
        umount(base.c_str());
    rmdir(base.c_str());
    printf("sweep (%s): %ld runs in %d situations, %ld with a rival, %d "
           "promises broken\n",
           system_name().c_str(), runs, situations, with_rival, broken);
    fflush(stdout);
    EXPECT_EQ(broken, 0);
}

} // namespace
} // namespace sweep

// The harness's table of cases is cli_test's alone.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Cli);

} // namespace cli
