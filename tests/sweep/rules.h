// The manual's rules of the output, as the sweep's model holds them,
// apart from the code's own tables: what each failure met means, which
// way of writing a new file comes next, what each signal does, and the
// messages. The same on every system; where one differs, a rule takes it
// as an argument. Each system's reader of traces (unix.cpp) applies them.

#ifndef QUORREL_TESTS_SWEEP_RULES_H
#define QUORREL_TESTS_SWEEP_RULES_H

#include <string>

namespace cli
{
namespace sweep
{

// The ways of writing a new file, in the order the manual tries them.
enum Way { UNNAMED, NAMED, IN_PLACE, NO_WAY };
const char *way_name(Way w);

// What a step of a way met, in the manual's terms.
enum Met {
    DONE,
    NO_ROOM,        // no room on the disk, or a quota reached
    NAME_TAKEN,     // every name tried was taken
    CANNOT_MAKE,    // this way cannot make or name its file here
    RENAME_REFUSED, // the rename is refused
    FAILED,         // anything else: the run ends
};
const char *met_name(Met m);

// What making the way's file met on error err: the file itself, or (for an
// unnamed file) the look for the /proc through which it is named.
Met met_making(Way w, const std::string &err);
// What naming the unnamed file met on err.
Met met_naming(const std::string &err);
// What the rename over the output met on err.
Met met_renaming(const std::string &err);
// What writing, closing or flushing the file met on err.
Met met_writing(const std::string &err);
// Whether a flush that met err is taken at its word, as done.
bool flush_taken_as_done(const std::string &err);

// The way tried next once way w met m: at a file found, with one name or
// more, on a system that rewrites in place for room or not.
Way next_way(Way w, Met m, bool file_found, bool one_name,
             bool rewrites_for_room);

// Signals: whether sig ends a process left as it finds it; whether it
// undoes what is under way first (the manual's list); whether the C
// library keeps it for itself, so that it is held while there is anything
// to undo; whether the command leaves it ignored (a file size limit).
bool ends_a_process(int sig);
bool undoes(int sig);
bool held_while_undoing(int sig);
bool ignored(int sig);

// The loader's message where the part of loading path met a failure
// (size: the image's size, for the messages that name it).
enum LoadPart {
    LOAD_OPEN,
    LOAD_END,
    LOAD_TELL,
    LOAD_REWIND,
    LOAD_ALLOCATE,
    LOAD_READ
};
std::string load_message(LoadPart part, const std::string &path, long size);

// The message of a failure to write out.
std::string write_message(const std::string &out);

} // namespace sweep
} // namespace cli

#endif
