// The promises that Windows's runs keep, as loose as they were before the
// model of unix.cpp read traces: what may stand at the output path after a
// fault, told from which calls failed, rather than predicted from the
// manual's procedure. Windows's own reader of traces, on the rules of
// rules.h, would take their place.

#include "rules.h"
#include "sweep.h"

#include <algorithm>
#include <sstream>

namespace cli
{
namespace sweep
{

// Whether a is where b begins.
bool
prefix_of(const std::string &a, const std::string &b)
{
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

// The lines the command may print for a run of the two images into out:
// the loader's for either image, or the failure to write.
// The message of an old file that another program holds, which a write
// into the new file may have come before.
static std::string
held_message(const std::string &out)
{
    return "Failed to write " + out + ", held open by another program!";
}

bool
allowed_message(const std::string &line, const std::string &out)
{
    if (line == "Failed to write " + out + "!" || line == held_message(out))
        return true;
    for (const char *in : {"a.png", "b.png"}) {
        const std::string png = in;
        for (const char *head :
             {"Missing file ", "Failed to find end of ", "Failed to rewind "})
            if (line == head + png + "!")
                return true;
        const size_t n = line.size();
        if ((line.rfind("Invalid file size (", 0) == 0 ||
             line.rfind("Failed to allocate ", 0) == 0 ||
             line.rfind("Failed to read ", 0) == 0) &&
            n > png.size() + 1 &&
            line.compare(n - png.size() - 2, png.size() + 2, " " + png + "!") ==
                0)
            return true;
    }
    return false;
}

// The new file's name beside the output: .NAME.XXXXXX in its folder.
bool
beside_output(const std::string &entry, const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = "." + path.substr(dir.size()) + ".";
    return entry.size() == dir.size() + base.size() + 6 &&
           entry.compare(0, dir.size() + base.size(), dir + base) == 0;
}

namespace
{

// Whether the run's trace holds a call named name, failed if asked.
bool
called(const Outcome &o, const std::string &name, bool failed = false)
{
    return std::any_of(o.calls.begin(), o.calls.end(), [&](const Call &c) {
        return c.name == name && (c.failed || !failed);
    });
}

// Whether a call failed before the inputs were read: while the command
// found what stands at the output path, which it cannot then remove.
bool
failed_finding(const Outcome &o)
{
    for (const Call &c : o.calls) {
        if (c.name == "fseeko")
            return false;
        if (c.failed)
            return true;
    }
    return false;
}

// Whether the run's trace holds a call named name that did not fail.
bool
made(const Outcome &o, const std::string &name)
{
    return std::any_of(o.calls.begin(), o.calls.end(), [&](const Call &c) {
        return c.name == name && !c.failed;
    });
}

// Whether a call named in names failed in the run.
bool
any_failed(const Outcome &o, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (called(o, name, true))
            return true;
    return false;
}

} // namespace

std::vector<std::string>
loose_check(const Run &r, const Outcome &o)
{
    const Situation &s = r.s;
    const Ctx &c = r.c;
    const Entries &before = r.before;
    const bool faulty = !r.f.rule.empty();
    std::vector<std::string> broken;
    const std::string &icon = r.icon, out = c.args[0];
    const bool killed = o.status == -1;
    // Signals that nothing undoes: SIGKILL, and those of a process's own
    // faults, which are not caught.
    const bool unstoppable =
        killed && !undoes(o.sig) && !held_while_undoing(o.sig);
    const bool in_place_begun = made(o, "ftruncate");
    auto say = [&](const std::string &what) { broken.push_back(what); };

    // A fault that did not strike its call, as where the trace is misread,
    // proves nothing of that call.
    if (r.f.at != 0 && !r.f.error.empty() &&
        (size_t(r.f.at) > o.calls.size() ||
         !o.calls[size_t(r.f.at) - 1].failed))
        say("the fault did not strike call " + std::to_string(r.f.at));

    // Exit status and message.
    bool loader = false, failed_write = false;
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);) {
        if (!allowed_message(line, out))
            say("printed \"" + line + "\"");
        else if (line == "Failed to write " + out + "!" ||
                 line == held_message(out))
            failed_write = true;
        else
            loader = true;
    }
    if (o.status == 0 && !o.err.empty())
        say("exit status 0 with a message");
    if (!killed && o.status != 0 && o.status != 255)
        say("exit status " + std::to_string(o.status));
    if (o.status == 255 && !loader && s.kind != REFUSED &&
        failed_write != called(o, "fwrite"))
        say(failed_write ? "\"Failed to write\" where nothing was written"
                         : "no \"Failed to write\" where a write was made");
    if (s.kind == REFUSED && o.status == 0)
        say("exit status 0 where nothing may be written");
    if (!faulty && s.kind != REFUSED && o.status != 0)
        say("failed, with nothing failing, exit status " +
            std::to_string(o.status) + (o.err.empty() ? "" : ": " + o.err));

    // Every entry but the output's own, and the new file's, as it was; but
    // the other names of a file rewritten in place see what it holds.
    const auto out_was = before.find(s.path);
    for (const auto &[name, was] : before) {
        if (s.kind == NEW_FILE && name == s.path)
            continue;
        if (s.kind == NEW_FILE && out_was != before.end() &&
            out_was->second.what == "file" && was.dev == out_was->second.dev &&
            was.ino == out_was->second.ino && in_place_begun) {
            const auto now = o.after.find(name), out_now = o.after.find(s.path);
            if (now == o.after.end() || now->second.ino != was.ino ||
                (out_now != o.after.end() && out_now->second.ino == was.ino &&
                 out_now->second.bytes != now->second.bytes))
                say(name +
                    ", another name of the file rewritten in place, "
                    "is " +
                    told(now == o.after.end() ? nullptr : &now->second));
            continue;
        }
        auto now = o.after.find(name);
        if (now == o.after.end())
            say(name + " removed");
        else if (now->second.what != was.what || now->second.bytes != was.bytes)
            say(name + " changed from " + told(&was) + " to " +
                told(&now->second));
        else if (now->second.dev != was.dev || now->second.ino != was.ino)
            say(name + " replaced by another " + was.what);
    }
    for (const auto &[name, now] : o.after) {
        if (before.count(name) || (s.kind == NEW_FILE && name == s.path))
            continue;
        const bool new_file = *s.path != '\0' && beside_output(name, s.path);
        if (!new_file)
            say(name + " made");
        // A removal the system refused, or that could not make sure the
        // file is still the new one, leaves it.
        else if (!unstoppable &&
                 !any_failed(o, {"unlinkat", "fstat", "fstatat"}))
            say("the new file " + name + " left");
        else if (now.what != "file" || !prefix_of(now.bytes, icon))
            say("the new file " + name + " left holding " + told(&now));
    }

    // The output path.
    if (s.kind == NEW_FILE) {
        const auto was_it = before.find(s.path), now_it = o.after.find(s.path);
        const Entry *was = was_it == before.end() ? nullptr : &was_it->second;
        const Entry *now = now_it == o.after.end() ? nullptr : &now_it->second;
        const bool is_new =
            now != nullptr && now->what == "file" && now->bytes == icon;
        const bool is_old = was != nullptr && now != nullptr &&
                            now->what == was->what && now->bytes == was->bytes;
        const bool is_empty =
            now != nullptr && now->what == "file" && now->bytes.empty();
        const bool is_part = now != nullptr && now->what == "file" &&
                             prefix_of(now->bytes, icon);
        // A removal that the system refused, or could not check, leaves
        // what stood there.
        const bool kept =
            (windows()
                 ? any_failed(o, {"openat", "fstat", "fileid", "finalpath",
                                  "chmod", "mark"})
                 : any_failed(o, {"unlinkat", "fstatat", "stat", "fstat"})) ||
            (failed_finding(o) && !loader && !failed_write);
        bool ok;
        if (o.status == 0)
            ok = is_new;
        else if (!killed)
            ok = now == nullptr || (kept && (is_old || is_empty || is_part));
        else if (!unstoppable)
            ok = is_old || is_new || (was == nullptr && now == nullptr) ||
                 (in_place_begun && is_empty);
        else
            ok = is_old || is_new || (was == nullptr && now == nullptr) ||
                 (in_place_begun && is_part);
        if (!ok)
            say(out + " holds " + told(now) +
                (was ? ", was " + told(was) : ""));
    }

    // What went into a stream.
    if (s.kind == STREAM && s.sink != NO_SINK) {
        const bool whole = o.stream == icon;
        const bool part = prefix_of(o.stream, icon);
        // A file behind a descriptor is emptied after a failure, or a
        // signal that undoes, once it was opened; a pipe keeps what went
        // through.
        const bool file_behind =
            s.sink == AT_STDOUT && !c.out_pipe && !c.out_socket;
        const bool untouched =
            !made(o, "ftruncate") && o.stream == c.out_before;
        bool ok;
        if (o.status == 0)
            ok = whole;
        else if (!file_behind)
            ok = part;
        else
            ok = untouched || o.stream.empty() || (killed && whole) ||
                 ((unstoppable || any_failed(o, {"ftruncate"})) && part);
        if (!ok)
            say("the stream got " + std::to_string(o.stream.size()) +
                " bytes, " + (part ? "part of the icon" : "not the icon"));
    }
    if (s.kind == REFUSED && !o.stream.empty())
        say("wrote into what it was to leave alone");
    if (!o.flags_back && !unstoppable && !any_failed(o, {"fcntl"}))
        say("standard output's flags not given back");
    return broken;
}

} // namespace sweep
} // namespace cli
