// The sweep's parts (see run.cpp for what it does): the situations and the
// faults of each system, what a run leaves, how a trace of the fault
// library reads, and the checks. The manual's rules that hold on every
// system are in rules.h; how a system's trace is read against them is its
// own file (unix.cpp); Windows keeps, for now, the looser promises of
// loose.cpp.

#ifndef QUORREL_TESTS_SWEEP_SWEEP_H
#define QUORREL_TESTS_SWEEP_SWEEP_H

#include "../cli/harness.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli
{
namespace sweep
{

// What a run does at the output, when nothing fails.
enum Kind {
    NEW_FILE, // a new file takes the path's place
    STREAM,   // the path stands, and the icon goes through it
    REFUSED,  // the path stands, and nothing is written
};

// Where a stream's bytes are seen.
enum Sink {
    NO_SINK,  // nowhere: a device that swallows them
    AT_FIFO,  // the case's FIFO, read by the harness
    AT_STDOUT // the command's standard output
};

// What another process does to the output path while a run goes on, once,
// at one of its call boundaries (bits of Situation::rivals).
enum Rival : unsigned {
    NEWER_ICON = 1,     // another run's newer icon renamed into its place
    FOLDER_SWAPPED = 2, // the output's folder renamed, and made again
    PLANTED_LINK = 4,   // another user's link put in its place
    FILE_FOR_FIFO = 8,  // a file put in the place of the FIFO there
    OLD_REMOVED = 16,   // the old file removed
    WRITTEN_INTO = 32,  // another writer writes into the old file
};

struct Situation {
    const char *name;
    unsigned needs;
    Kind kind;
    Sink sink;
    const char *path; // the entry of the work folder that is the output
    void (*setup)(Ctx &);
    unsigned rivals = 0; // the rivals that act here
    // Signals sent by the harness at a moment no call marks: while the
    // command waits in its open of a FIFO for a reader, and while its
    // write into a FIFO that no one reads blocks.
    bool in_open = false, in_write = false;
};

// An entry of the work folder: its kind, contents, identity and owner.
struct Entry {
    std::string what; // "file", "dir", "link to T", "fifo", "char device M:N"
    std::string bytes;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    nlink_t links = 0;
    mode_t mode = 0;
};
using Entries = std::map<std::string, Entry>;

// Each entry of the folder dir and its subfolders, by relative path.
Entries entries(const std::string &dir);

// How an entry is told in a report: its kind, and its size if a file.
std::string told(const Entry *e);

// A call as the fault library traces it: "NAME ARGS... => RC [KIND]
// [failed ERROR]".
struct Call {
    int number = 0; // counted from 1, in the order made
    std::string name;
    std::vector<std::string> args;
    long rc = 0;
    std::string kind; // what a stat call found
    bool failed = false;
    std::string error; // the errno's name, where failed
    std::string line;  // as traced
};
std::vector<Call> parse_trace(const std::string &text);

// One fault of a run: the rule for the fault library, and how it is told.
struct Fault {
    Fault(std::string rule_ = "", std::string told_ = "", int at_ = 0,
          std::string error_ = "", bool lasting_ = false)
        : rule(rule_), told(told_), at(at_), error(error_), lasting(lasting_)
    {
    }
    std::string rule;
    std::string told;
    int at = 0;              // the call it strikes, counted from 1; 0 for none
    std::string error;       // the errno it fails the call with
    bool lasting = false;    // and every call after it
    int sig = 0;             // or the signal sent before it
    bool by_harness = false; // the signal sent by the harness, unmarked
    unsigned rival = 0;      // or the rival that acts before it
    int fail_at = 0;         // with a rival: the call failed later, if any
};

// What a run gave.
struct Outcome {
    int status = 0; // -1 if a signal ended it
    int sig = 0;
    std::string err, stream;
    Entries after;
    std::vector<Call> calls;
    bool flags_back = true;
    Entries at_rival; // the folder as a rival left it, if one acted
};

// What the checks know of a run besides its outcome.
struct Run {
    const Situation &s;
    const Ctx &c;
    const Entries &before;
    const Fault &f;
    const std::string &icon;       // the container of the run's two images
    const std::string &out_before; // standard output before the run
};

// The promises a run keeps, as the model of the manual predicts them for
// this system's traces: each broken one, told in a line.
std::vector<std::string> exact_check(const Run &r, const Outcome &o);

// What a run must keep whatever a rival did: each broken one.
std::vector<std::string> rival_check(const Run &r, const Outcome &o,
                                     const std::vector<Call> &plan);

// The looser promises of a system whose traces no model reads yet.
std::vector<std::string> loose_check(const Run &r, const Outcome &o);

// The call of a plan that puts the new file or stream in place, after
// which a rival's change is another run's, not one this run may undo; 0
// if none.
int commit_call(const std::vector<Call> &plan);

// Whether the plan's call k lies before the output path has been looked
// at: a rival there changes what is found, not what is done.
bool before_finding(const std::vector<Call> &plan, const Ctx &c, int k);

// Whether a is where b begins.
bool prefix_of(const std::string &a, const std::string &b);
// The lines the command may print for a run of a.png and b.png into out.
bool allowed_message(const std::string &line, const std::string &out);
// Whether entry is a new file's name beside the output path:
// .NAME.XXXXXX in its folder.
bool beside_output(const std::string &entry, const std::string &path);

// The situations and errors of the system under test.
const std::vector<Situation> &unix_situations();
const std::vector<Situation> &windows_situations();
// The errors each call can return, as the fault library names the calls.
const std::map<std::string, std::vector<std::string>> &call_errors();

// What the harness's own processes need to act as a rival: the work
// folder, and applying rival r there for the output entry path.
void act(unsigned r, const std::string &work, const std::string &path);

} // namespace sweep
} // namespace cli

#endif
