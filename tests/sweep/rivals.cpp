// The promises a run keeps whatever another process does to the output
// path meanwhile, once the path has been looked at: an exit status of 0
// only with the icon at the path named (or through the stream found
// there), unless the rival acted after the run had put it in place; never
// another run's newer icon, another user's link or a file put in a FIFO's
// place removed, written into or followed: it stands after a failure, and
// after a success unless this run's icon took its place; nothing else
// changed, and nothing of the run's new file left.

#include "rules.h"
#include "sweep.h"

#include <sstream>

namespace cli
{
namespace sweep
{

std::vector<std::string>
rival_check(const Run &r, const Outcome &o, const std::vector<Call> &plan)
{
    std::vector<std::string> broken;
    auto say = [&](const std::string &what) { broken.push_back(what); };
    const std::string entry = r.s.path, out = r.c.args[0];
    const unsigned rival = r.f.rival;
    const int commit = commit_call(plan);
    // The rival acted before the run's commit, which a later failure may
    // have failed.
    const bool before_commit = r.f.at <= commit;

    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);)
        if (!allowed_message(line, out))
            say("printed \"" + line + "\"");
    if (o.status != 0 && o.status != 255)
        say(o.status == -1 ? "ended by signal " + std::to_string(o.sig)
                           : "exit status " + std::to_string(o.status));
    if (o.status == 0 && !o.err.empty())
        say("exit status 0 with a message");

    const auto now_it = o.after.find(entry);
    const Entry *now = now_it == o.after.end() ? nullptr : &now_it->second;
    const auto left_it = o.at_rival.find(entry);
    const Entry *left =
        left_it == o.at_rival.end() ? nullptr : &left_it->second;
    const bool has_icon =
        now != nullptr && now->what == "file" && now->bytes == r.icon;

    // Exit status 0 only with the icon where it was to go.
    if (o.status == 0 && before_commit) {
        if (r.s.kind == NEW_FILE && !has_icon)
            say("exit status 0, " + (entry.empty() ? out : entry) +
                " holding " + told(now));
        if (r.s.kind == STREAM && r.s.sink != NO_SINK && o.stream != r.icon)
            say("exit status 0, the stream got " +
                std::to_string(o.stream.size()) + " bytes");
    }
    // What the rival put there stands, but where this run's icon took its
    // place: replaced, never removed.
    const bool replaced = o.status == 0 && r.s.kind == NEW_FILE && has_icon;
    if (rival == OLD_REMOVED && !replaced && now != nullptr)
        say(entry + " holds " + told(now) + " where the rival removed it");
    if ((rival & (NEWER_ICON | PLANTED_LINK | FILE_FOR_FIFO | WRITTEN_INTO)) &&
        left != nullptr && !replaced &&
        (now == nullptr || now->dev != left->dev || now->ino != left->ino ||
         now->what != left->what || now->bytes != left->bytes))
        say(entry + " holds " + told(now) + " where the rival left " +
            told(left));
    // Nothing else changed: but in the folder renamed away, the old file
    // the run found there.
    for (const auto &[name, was] : o.at_rival) {
        if (name == entry || beside_output(name, entry))
            continue;
        if (rival == FOLDER_SWAPPED &&
            name.rfind(entry.substr(0, entry.rfind('/')) + ".old/", 0) == 0)
            continue;
        const auto it = o.after.find(name);
        if (it == o.after.end())
            say(name + " removed");
        else if (it->second.what != was.what || it->second.bytes != was.bytes ||
                 (was.what != "dir" &&
                  (it->second.dev != was.dev || it->second.ino != was.ino)))
            say(name + " changed from " + told(&was) + " to " +
                told(&it->second));
    }
    for (const auto &[name, e] : o.after)
        if (beside_output(name, entry))
            say("the new file " + name + " left");
        else if (name != entry && !o.at_rival.count(name))
            say(name + " made, holding " + told(&e));
    return broken;
}

} // namespace sweep
} // namespace cli
