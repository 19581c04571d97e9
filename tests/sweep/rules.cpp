// The manual's rules, as rules.h lists them. The errors each rule names are
// the manual's own where it names them; where it names a kind ("a folder
// this user may not write", "a file system that refuses the link"), the
// errors a system gives for it; every other error ends the run, as the
// manual's "anything else" does.

#include "rules.h"

#include <csignal>
#include <initializer_list>

namespace cli
{
namespace sweep
{

const char *
way_name(Way w)
{
    switch (w) {
    case UNNAMED:
        return "unnamed";
    case NAMED:
        return "named";
    case IN_PLACE:
        return "in place";
    case NO_WAY:
        break;
    }
    return "none";
}

const char *
met_name(Met m)
{
    switch (m) {
    case DONE:
        return "done";
    case NO_ROOM:
        return "no room";
    case NAME_TAKEN:
        return "name taken";
    case CANNOT_MAKE:
        return "cannot make";
    case RENAME_REFUSED:
        return "refused";
    case FAILED:
        break;
    }
    return "failed";
}

// Whether err is one of errs.
static bool
one_of(const std::string &err, std::initializer_list<const char *> errs)
{
    for (const char *e : errs)
        if (err == e)
            return true;
    return false;
}

// No room: "ENOSPC, EDQUOT".
static bool
no_room(const std::string &err)
{
    return one_of(err, {"ENOSPC", "EDQUOT"});
}

// A folder this user may not write, or a file system that will not.
static bool
may_not_write(const std::string &err)
{
    return one_of(err, {"EACCES", "EPERM", "EROFS"});
}

Met
met_making(Way w, const std::string &err)
{
    if (err == "EEXIST")
        return NAME_TAKEN;
    if (no_room(err))
        return NO_ROOM;
    if (may_not_write(err))
        return CANNOT_MAKE;
    // No unnamed files on this system or file system, or no /proc to name
    // them through.
    if (w == UNNAMED && one_of(err, {"EOPNOTSUPP", "EISDIR", "ENOENT"}))
        return CANNOT_MAKE;
    return FAILED;
}

Met
met_naming(const std::string &err)
{
    if (err == "EEXIST")
        return NAME_TAKEN;
    if (no_room(err))
        return NO_ROOM;
    // A file system that refuses the link, or no /proc to link through.
    if (may_not_write(err) ||
        one_of(err, {"EXDEV", "EOPNOTSUPP", "EMLINK", "ENOENT"}))
        return CANNOT_MAKE;
    return FAILED;
}

Met
met_renaming(const std::string &err)
{
    // "refused for any reason but a missing target (EBUSY for a file
    // mounted at the output path, EXDEV, EPERM, EACCES)"
    if (one_of(err, {"EBUSY", "EXDEV", "EPERM", "EACCES"}))
        return RENAME_REFUSED;
    if (no_room(err))
        return NO_ROOM;
    return FAILED;
}

Met
met_writing(const std::string &err)
{
    return no_room(err) ? NO_ROOM : FAILED;
}

bool
flush_taken_as_done(const std::string &err)
{
    return err == "EINVAL"; // "a file system that cannot flush"
}

Way
next_way(Way w, Met m, bool file_found, bool one_name, bool rewrites_for_room)
{
    Way next = NO_WAY;
    if (w == UNNAMED && m == CANNOT_MAKE)
        next = NAMED;
    else if (w != IN_PLACE && (m == NAME_TAKEN || m == RENAME_REFUSED ||
                               (m == CANNOT_MAKE && w == NAMED)))
        next = IN_PLACE;
    // Room for the new icon but not for both, where the old file has no
    // other name to see it emptied.
    else if (w != IN_PLACE && m == NO_ROOM && one_name && rewrites_for_room)
        next = IN_PLACE;
    return next == IN_PLACE && !file_found ? NO_WAY : next;
}

bool
ends_a_process(int sig)
{
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return sig >= 1 && sig <= SIGRTMAX;
    }
}

bool
undoes(int sig)
{
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
    case SIGSTKFLT:
        return true;
    default:
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
    }
}

bool
held_while_undoing(int sig)
{
    return sig == 32 || sig == 33;
}

bool
ignored(int sig)
{
    return sig == SIGXFSZ;
}

std::string
load_message(LoadPart part, const std::string &path, long size)
{
    switch (part) {
    case LOAD_OPEN:
        return "Missing file " + path + "!\n";
    case LOAD_END:
        return "Failed to find end of " + path + "!\n";
    case LOAD_TELL:
        return "Invalid file size (-1) of " + path + "!\n";
    case LOAD_REWIND:
        return "Failed to rewind " + path + "!\n";
    case LOAD_ALLOCATE:
        return "Failed to allocate " + std::to_string(size) + " bytes for " +
               path + "!\n";
    case LOAD_READ:
        break;
    }
    return "Failed to read " + std::to_string(size) + " bytes from " + path +
           "!\n";
}

std::string
write_message(const std::string &out)
{
    return "Failed to write " + out + "!\n";
}

} // namespace sweep
} // namespace cli
