// The model of a run on Unix: the manual's procedure (rules.h), read
// against the fault library's trace of the run, call after call. The
// procedure says which step comes next and what each failure met leads to;
// the trace says what the system answered (a failure injected or real).
// A call that the procedure does not call for where it stands is a route
// the manual does not take; the calls that change nothing the manual
// speaks of (closes, signal masks and handlers, setvbuf) may come anywhere.
// As it reads, the model keeps what it expects the disk, the stream and
// the caller's descriptor to hold, the messages and the exit status;
// exact_check compares them with what the run left.
//
// What it takes from the layer rather than the manual, as a call map: the
// calls of each step (an unnamed file is linked through
// /proc/self/fd/N, a file is looked at before it is rewritten in place,
// ...), and how the C library's streams buffer (a new file's stream
// holds its bytes till flushed; a file rewritten in place is written
// unbuffered). The manual says the folder is not flushed: a flush of it
// would be a call the procedure does not make.

#include "rules.h"
#include "sweep.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
namespace sweep
{
namespace
{

// A file as the model expects it.
struct Node {
    std::string what;
    std::string bytes;
    bool some_prefix = false; // any prefix of bytes will do
    int was = -1;             // the index of its identity before, or -1
};

// The folder as the model expects it: each name, and the node it names.
struct Disk {
    std::map<std::string, size_t> names;
    std::vector<Node> nodes;
    std::vector<std::pair<dev_t, ino_t>> identities; // of the nodes before

    explicit Disk(const Entries &before)
    {
        for (const auto &[name, e] : before) {
            size_t n = nodes.size();
            for (size_t k = 0; k < identities.size(); k++)
                if (identities[k] == std::make_pair(e.dev, e.ino))
                    n = k;
            if (n == nodes.size()) {
                nodes.push_back({e.what, e.bytes, false, int(n)});
                identities.emplace_back(e.dev, e.ino);
            }
            names[name] = n;
        }
    }
    // The node a name names, or null.
    Node *at(const std::string &name)
    {
        auto it = names.find(name);
        return it == names.end() ? nullptr : &nodes[it->second];
    }
    size_t make(const std::string &bytes)
    {
        nodes.push_back({"file", bytes, false, -1});
        return nodes.size() - 1;
    }
};

// How the run ended, as the procedure has it.
enum Result { WRITTEN, NOT_CREATED, FAILED_WRITE };

// The procedure does not call for the call where it stands.
struct Mismatch {
    std::string what;
};

// The process has ended by a signal.
struct Ended {
};

// Whether err means that a path leads nowhere: no failure to look at it.
bool
nowhere(const std::string &err)
{
    return err == "ENOENT" || err == "ENOTDIR" || err == "ELOOP";
}

// Calls that change nothing the manual speaks of, wherever they come.
bool
quiet(const Call &c)
{
    return c.name == "close" || c.name == "syscall" ||
           c.name == "sigprocmask" || c.name == "sigaction" ||
           c.name == "setvbuf";
}

// The part of a path before its last component, with its slash; and the
// rest.
std::string
folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string
base_of(const std::string &path)
{
    return path.substr(folder_of(path).size());
}

// Whether name is a new file's name beside the output named base:
// .BASE.XXXXXX, BASE cut at 200 bytes at a character's start.
bool
new_file_name(const std::string &name, const std::string &base)
{
    size_t keep = base.size();
    if (keep > 200)
        for (keep = 200; keep > 0 && (base[keep] & 0xC0) == 0x80; keep--)
            ;
    const std::string head = "." + base.substr(0, keep) + ".";
    if (name.size() != head.size() + 6 || name.compare(0, head.size(), head))
        return false;
    return std::all_of(name.begin() + long(head.size()), name.end(),
                       [](char ch) { return isalnum((unsigned char)ch); });
}

// The file the procedure writes: its descriptor, its stream's, its node,
// and for a new file its name beside the output once it has one.
struct Written {
    long fd = -1, stream = -1;
    size_t node = 0;
    bool buffered = true;
    std::string buffer;   // what the stream holds, not yet written
    std::string temp;     // its name beside the output, if any
    bool to_sink = false; // a stream's bytes go to the sink, not a node
};

class Reader
{
    const Run &r;
    const std::vector<Call> &calls;

  public:
    Reader(const Run &run_, const Outcome &o)
        : r(run_), calls(o.calls), disk(run_.before), out(run_.c.args[0]),
          entry(run_.s.path), dir(folder_of(entry)), name(base_of(entry))
    {
        const uid_t me = r.c.as_nobody ? nobody : geteuid();
        root = me == 0;
        const auto e = r.before.find(entry);
        at = r.s.kind == STREAM    ? AT_STREAM
             : r.s.kind == REFUSED ? AT_REFUSED
             : e == r.before.end() ? AT_NOTHING
                                   : AT_FILE;
        if (e != r.before.end()) {
            found = disk.names[entry];
            link = e->second.what.rfind("link to", 0) == 0;
            one_name = e->second.links == 1;
            const auto d = r.before.find(dir.substr(0, dir.size() - 1));
            const mode_t shared = S_ISVTX | S_IWOTH;
            sticky_foreign = !link && d != r.before.end() &&
                             (d->second.mode & shared) == shared &&
                             e->second.uid != me &&
                             e->second.uid != d->second.uid;
        }
        descriptor = r.s.sink == AT_STDOUT;
        file_behind = descriptor && !r.c.out_pipe && !r.c.out_socket;
        nonblocking = r.c.out_nonblock;
        sink = r.out_before;
        for (int k = 0; k < 2; k++) {
            input[k] = r.c.args[size_t(k) + 1];
            const auto in = r.before.find(input[k]);
            size[k] = in == r.before.end() ? 0 : long(in->second.bytes.size());
        }
        if (r.f.sig != 0 && !r.f.by_harness)
            signal_at = r.f.at;
    }

    // Reads the trace through, and returns what it found broken on the way.
    std::vector<std::string> read()
    {
        try {
            try {
                run();
            } catch (const Ended &) {
                killed = true;
            }
            if (i < calls.size())
                broken.push_back("went on after the signal ended it: \"" +
                                 calls[i].line + "\"");
        } catch (const Mismatch &m) {
            mismatch = true;
            broken.push_back(m.what);
        }
        return broken;
    }

    // What the model expects.
    bool mismatch = false, killed = false;
    int status = 255, sig = 0;
    std::string err;
    Disk disk;
    std::string sink;
    bool sink_prefix = false; // any prefix of the sink's bytes will do
    bool flags_back = true;
    std::vector<std::string> broken;

  private:
    enum At { AT_NOTHING, AT_FILE, AT_STREAM, AT_REFUSED };

    size_t i = 0;
    const std::string out, entry, dir, name;
    std::string input[2];
    long size[2] = {0, 0};
    At at;
    size_t found = 0;
    bool root = false, link = false, one_name = true, sticky_foreign = false;
    bool descriptor = false, file_behind = false, nonblocking = false;
    bool loaded[2] = {false, false};
    long out_dir = -1; // the output's folder, held open

    // Signals: the one sent and not yet delivered; the mask's depth, as
    // traced; what a signal would undo, and changes to it that take
    // effect with the next change of the mask.
    int signal_at = 0, pending = 0;
    int depth = 0;
    // The C library's own two signals, held by the last change of the
    // mask: each hold holds them, each release lets them go once there is
    // nothing to undo.
    bool own_held = false;
    struct Undo {
        std::string temp; // a new file's name beside the output
        long temp_fd = -1;
        size_t temp_node = 0;
        long empty = -1; // a file emptied
        bool empty_is_sink = false;
        size_t empty_node = 0;
        long nonblocking = -1;  // a descriptor made non-blocking again
        bool at_output = false; // the new file at the output's name
        long output_fd = -1;
        size_t output_node = 0;
    } undo;
    std::vector<std::function<void()>> at_next_mask;

    // Whether the command has had a file size limit's signal ignored yet.
    bool size_ignored() const
    {
        for (size_t k = 0; k < i; k++)
            if (is(calls[k], "sigaction", 1) &&
                calls[k].args[0] == std::to_string(SIGXFSZ) && !calls[k].failed)
                return true;
        return false;
    }

    bool something_to_undo() const
    {
        return !undo.temp.empty() || undo.empty >= 0 || undo.nonblocking >= 0 ||
               undo.at_output;
    }

    // ---- The cursor. ----

    // A route the manual does not take: unless a signal, delivered on the
    // way to the call where it shows, ended the run there.
    [[noreturn]] void off_route(const std::string &what)
    {
        next(true);
        throw Mismatch{what};
    }

    [[noreturn]] void unexpected(const std::string &wanted)
    {
        next(true);
        const Call *c = peek();
        throw Mismatch{"where the manual calls for " + wanted + ", " +
                       (c != nullptr
                            ? "the run made \"" + c->line + "\" (call " +
                                  std::to_string(c->number) + ")"
                            : "the run made no more calls")};
    }

    // Before the call at i: the signal sent, and delivered where it may be.
    void boundary()
    {
        if (signal_at != 0 && size_t(signal_at) == i + 1) {
            signal_at = 0;
            pending = r.f.sig;
        }
        deliver_if_due();
    }

    bool blocked(int s) const
    {
        return s != SIGKILL && (held_while_undoing(s) ? own_held : depth > 0);
    }

    // Ends the run by the pending signal where it is not held: a signal
    // that undoes undoes first, by the calls a handler makes.
    void deliver_if_due()
    {
        if (pending == 0 || blocked(pending))
            return;
        const int s = pending;
        pending = 0;
        if (ignored(s) && size_ignored())
            return;
        if (undoes(s) && something_to_undo())
            handler();
        sig = s;
        status = -1;
        throw Ended{};
    }

    // The next call that is not quiet, or null at the end. Where consume
    // is set, the quiet calls before it are taken, minding the mask, each
    // after its boundary; else it only looks.
    const Call *next(bool consume)
    {
        for (size_t j = i;; j++) {
            if (consume) {
                i = j;
                boundary();
            }
            if (j >= calls.size())
                return nullptr;
            const Call &c = calls[j];
            if (!quiet(c))
                return &c;
            if (consume)
                mind_mask(c);
        }
    }

    void mind_mask(const Call &c)
    {
        if (c.name != "syscall" || c.failed || c.args.size() < 2 ||
            c.args[0] != "rt_sigprocmask")
            return;
        if (c.args[1] == "block") {
            depth++;
            own_held = true;
            apply_pending_mask_changes();
        } else if (c.args[1] == "setmask") {
            depth = depth > 0 ? depth - 1 : 0;
            own_held = something_to_undo();
        }
    }

    const Call *peek()
    {
        return next(false);
    }

    const Call &take()
    {
        const Call *c = next(true);
        if (c == nullptr)
            unexpected("another call");
        i++;
        return *c;
    }

    // Takes the next call if pred holds for it.
    const Call *maybe(const std::function<bool(const Call &)> &pred)
    {
        const Call *c = peek();
        if (c == nullptr || !pred(*c))
            return nullptr;
        return &take();
    }

    const Call &expect(const std::function<bool(const Call &)> &pred,
                       const std::string &wanted)
    {
        const Call *c = maybe(pred);
        if (c == nullptr)
            unexpected(wanted);
        return *c;
    }

    static bool is(const Call &c, const char *n, size_t args = 0)
    {
        return c.name == n && c.args.size() >= args;
    }
    static std::string arg(const Call &c, size_t k)
    {
        return k < c.args.size() ? c.args[k] : "";
    }
    static bool flag(const Call &c, size_t k, const char *f)
    {
        return ("," + arg(c, k) + ",").find(std::string(",") + f + ",") !=
               std::string::npos;
    }

    using Pred = std::function<bool(const Call &)>;

    // Takes the looks that a check makes, in order, each where it comes:
    // returns the one that failed, which ends the check, or null.
    const Call *checks(std::initializer_list<Pred> looks_made)
    {
        for (const Pred &p : looks_made)
            if (const Call *c = maybe(p))
                if (c->failed)
                    return c;
        return nullptr;
    }
    Pred look_at_folder()
    {
        const std::string d = std::to_string(out_dir);
        return [=](const Call &c) {
            return is(c, "fstatat", 2) && c.args[0] == d && c.args[1] == ".";
        };
    }

    // ---- The procedure. ----

    void run()
    {
        const bool held = start();
        if (held)
            find();
        else
            at = AT_REFUSED;
        while (maybe([&](const Call &c) {
            return is(c, "stat", 1) &&
                   (c.args[0] == input[0] || c.args[0] == input[1]);
        }))
            ;
        load(0);
        load(1);
        Result res = NOT_CREATED;
        if (held && loaded[0] && loaded[1])
            res = write();
        if (res == FAILED_WRITE)
            report(write_message(out));
        if (res != WRITTEN && at == AT_FILE)
            rollback();
        status = res == WRITTEN ? 0 : 255;
        // A signal still held ends the run once let go.
        if (next(true) != nullptr)
            unexpected("the end of the run");
        if (pending != 0 && !(ignored(pending) && size_ignored()))
            broken.push_back("the run ended by itself, signal " +
                             std::to_string(pending) + " still held");
    }

    // The memory the output is held in. Returns whether there is any.
    bool start()
    {
        while (maybe([](const Call &c) {
            return is(c, "openat", 2) && c.args[1] == "/";
        }))
            ;
        for (int k = 0; k < 2; k++)
            if (expect([](const Call &c) { return is(c, "malloc"); },
                       "the output's memory")
                    .failed)
                return false;
        return true;
    }

    // Looks at the output path: a failure to tell what stands there
    // refuses it, but for a path that leads nowhere.
    void find()
    {
        bool refuse = false;
        int sticky_looks = 0;
        const Call *c;
        while ((c = peek()) != nullptr && !is(*c, "malloc") &&
               !(is(*c, "stat", 1) &&
                 (c->args[0] == out || c->args[0] == input[0] ||
                  c->args[0] == input[1])) &&
               !(is(*c, "openat", 2) && c->args[1] == input[0])) {
            take();
            const bool sticky_look = is(*c, "fstatat", 2) && c->args[1] == ".";
            sticky_looks += sticky_look;
            if (!c->failed || nowhere(c->error))
                continue;
            // Whether the file found was planted in a sticky folder: where
            // that cannot be told, root, who may replace such a file, looks
            // at the folder once more.
            if (sticky_look && sticky_looks == 1 && at == AT_FILE && !link &&
                root) {
                const Call &again = expect(
                    [&](const Call &d) {
                        return is(d, "fstatat", 2) && d.args[1] == ".";
                    },
                    "a second look at the folder");
                refuse = refuse || again.failed;
                continue;
            }
            refuse = true;
        }
        if (refuse && at != AT_REFUSED)
            at = AT_REFUSED;
        maybe([&](const Call &d) {
            return is(d, "stat", 1) && d.args[0] == out;
        });
        if (at == AT_FILE || at == AT_NOTHING)
            for (size_t k = 0; k < i; k++)
                if (is(calls[k], "openat", 3) && calls[k].args[0] == "cwd" &&
                    flag(calls[k], 2, "dir") && calls[k].args[1] != "/" &&
                    !calls[k].failed)
                    out_dir = calls[k].rc;
    }

    // Reports message, as far as its write goes.
    void report(const std::string &message)
    {
        const Call &c = expect(
            [](const Call &d) { return is(d, "vfprintf"); },
            "the message \"" + message.substr(0, message.size() - 1) + "\"");
        if (!c.failed)
            err += message;
    }

    // Loads input k: each failure its message.
    void load(int k)
    {
        const std::string &path = input[k];
        const Call &open = expect(
            [&](const Call &c) {
                return is(c, "openat", 2) && c.args[1] == path;
            },
            "the open of " + path);
        if (open.failed)
            return report(load_message(LOAD_OPEN, path, 0));
        const std::string fd = std::to_string(open.rc);
        auto on = [&](const char *n) {
            return [&, n](const Call &c) {
                return is(c, n, 1) && c.args[0] == fd;
            };
        };
        if (expect(on("fdopen"), "a stream of " + path).failed)
            return report(load_message(LOAD_OPEN, path, 0));
        struct Step {
            const char *call;
            LoadPart part;
        } steps[] = {{"fseeko", LOAD_END},
                     {"ftello", LOAD_TELL},
                     {"fseeko", LOAD_REWIND},
                     {"malloc", LOAD_ALLOCATE},
                     {"fread", LOAD_READ}};
        bool ok = true;
        for (const Step &s : steps) {
            const bool memory = s.part == LOAD_ALLOCATE;
            const Call &c =
                memory
                    ? expect([](const Call &d) { return is(d, "malloc"); },
                             "memory for " + path)
                    : expect(on(s.call), std::string(s.call) + " of " + path);
            if (c.failed) {
                report(load_message(s.part, path, size[k]));
                ok = false;
                break;
            }
        }
        expect(on("fclose"), "the close of " + path);
        loaded[k] = ok;
    }

    Result write()
    {
        if (at == AT_REFUSED)
            return NOT_CREATED;
        if (at == AT_STREAM)
            return stream();
        Way w = unnamed_files() ? UNNAMED : NAMED;
        bool made = false;
        while (w != NO_WAY) {
            Written f;
            Met m = make(w, f);
            if (m == DONE) {
                made = true;
                m = write_and_close(f);
                if (m == DONE)
                    m = flush(f);
                if (m == DONE)
                    m = commit(w, f);
                if (m == DONE)
                    m = at_path(w, f);
                if (m != DONE)
                    abandon(w, f);
                close_after(w, f);
            }
            if (m == DONE)
                return WRITTEN;
            w = next_way(w, m, at == AT_FILE, one_name, true);
        }
        return made ? FAILED_WRITE : NOT_CREATED;
    }

    auto in_folder(const char *n, const std::string &what)
    {
        const std::string d = std::to_string(out_dir);
        return [=](const Call &c) {
            return is(c, n, 2) && c.args[0] == d && c.args[1] == what;
        };
    }
    auto on_fd(const char *n, long fd)
    {
        const std::string d = std::to_string(fd);
        return [=](const Call &c) { return is(c, n, 1) && c.args[0] == d; };
    }

    // Makes a stream over f.fd. Returns DONE, or FAILED.
    Met stream_over(Written &f)
    {
        const Call &dup = expect(
            [&](const Call &c) {
                return is(c, "fcntl", 2) && c.args[0] == std::to_string(f.fd) &&
                       c.args[1] == "dupfd";
            },
            "a stream's descriptor");
        if (dup.failed)
            return FAILED;
        if (expect(on_fd("fdopen", dup.rc), "a stream").failed)
            return FAILED;
        f.stream = dup.rc;
        return DONE;
    }
    // Whether the stream is unbuffered, as setvbuf asked right after it was
    // made.
    void mind_buffering(Written &f)
    {
        const std::string fd = std::to_string(f.stream);
        size_t made = calls.size();
        for (size_t k = 0; k < calls.size() && k <= i; k++)
            if (is(calls[k], "fdopen", 1) && calls[k].args[0] == fd)
                made = k;
        for (size_t k = made + 1; k < calls.size() && quiet(calls[k]); k++)
            if (is(calls[k], "setvbuf", 2) && calls[k].args[0] == fd &&
                !calls[k].failed)
                f.buffered = calls[k].args[1] != "unbuffered";
    }

    Met make(Way w, Written &f)
    {
        if (w == UNNAMED) {
            // The look for /proc, through which an unnamed file is named.
            const Call &look = expect(
                [](const Call &c) {
                    return is(c, "stat", 1) && c.args[0] == "/proc/self/fd";
                },
                "the look for /proc/self/fd");
            if (look.failed)
                return met_making(UNNAMED, look.error);
            const Call &made = expect(
                [&](const Call &c) {
                    return is(c, "openat_tmpfile", 1) &&
                           c.args[0] == std::to_string(out_dir);
                },
                "an unnamed file in the output's folder");
            if (made.failed)
                return met_making(UNNAMED, made.error);
            f.fd = made.rc;
            f.node = disk.make("");
            return stream_over(f);
        }
        if (w == NAMED) {
            for (int tries = 0; tries < 100; tries++) {
                const Call &made = expect(
                    [&](const Call &c) {
                        return is(c, "openat_excl", 3) &&
                               c.args[0] == std::to_string(out_dir) &&
                               new_file_name(c.args[1], name) &&
                               flag(c, 2, "excl");
                    },
                    "the new file .NAME.XXXXXX made beside the output");
                if (made.failed) {
                    const Met m = met_making(NAMED, made.error);
                    if (m == NAME_TAKEN)
                        continue;
                    return m;
                }
                f.fd = made.rc;
                f.temp = made.args[1];
                f.node = disk.make("");
                disk.names[dir + f.temp] = f.node;
                undo.temp = f.temp;
                undo.temp_fd = f.fd;
                undo.temp_node = f.node;
                if (stream_over(f) != DONE) {
                    abandon(NAMED, f);
                    return FAILED;
                }
                return DONE;
            }
            return NAME_TAKEN;
        }
        // The old file itself, never through a link, nor one planted in a
        // sticky folder, nor another that took its place.
        const Call &open = expect(
            [&](const Call &c) {
                return is(c, "openat", 3) &&
                       c.args[0] == std::to_string(out_dir) &&
                       c.args[1] == name && flag(c, 2, "wr");
            },
            "the old file opened for writing");
        if (!flag(open, 2, "nofollow"))
            off_route("the old file opened for writing through a link: \"" +
                      open.line + "\"");
        if (open.failed)
            return CANNOT_MAKE;
        if (link)
            off_route("a link opened for writing: \"" + open.line + "\"");
        f.fd = open.rc;
        const Call *look_failed =
            checks({on_fd("fstat", f.fd), look_at_folder()});
        const auto now = disk.names.find(entry);
        if (look_failed != nullptr || sticky_foreign ||
            now == disk.names.end() || now->second != found)
            return CANNOT_MAKE;
        f.node = found;
        if (stream_over(f) != DONE) {
            maybe(on_fd("fstat", f.fd));
            return CANNOT_MAKE;
        }
        // Noted for a signal to empty, with the next change of the mask.
        const long fd = f.fd;
        const size_t node = f.node;
        at_next_mask.push_back([this, fd, node] {
            undo.empty = fd;
            undo.empty_node = node;
            undo.empty_is_sink = false;
        });
        const Call &empty =
            expect(on_fd("ftruncate", fd), "the old file emptied");
        apply_pending_mask_changes();
        mind_buffering(f);
        if (!empty.failed)
            disk.nodes[node].bytes.clear();
        maybe(on_fd("fstat", fd));
        if (empty.failed) {
            expect(on_fd("fclose", f.stream), "its stream closed");
            close_after(IN_PLACE, f);
            return CANNOT_MAKE;
        }
        return DONE;
    }

    void apply_pending_mask_changes()
    {
        for (auto &change : at_next_mask)
            change();
        at_next_mask.clear();
    }

    // Where a stream's written bytes land.
    std::string &target(Written &f)
    {
        return f.to_sink ? sink : disk.nodes[f.node].bytes;
    }

    // Puts piece into f's stream as the C library does: straight through
    // where it is unbuffered; else into the buffer of a block (4096 bytes,
    // what the file systems and pipes here give) as far as it fits, the
    // full buffer written out, then as many whole blocks as are left
    // written through, and the rest buffered.
    void buffer(Written &f, const std::string &piece)
    {
        const size_t block = 4096;
        if (!f.buffered) {
            target(f) += piece;
            return;
        }
        const size_t space = block - f.buffer.size();
        if (piece.size() <= space) {
            f.buffer += piece;
            return;
        }
        target(f) += f.buffer + piece.substr(0, space);
        const size_t rest = piece.size() - space, through = rest - rest % block;
        target(f) += piece.substr(space, through);
        f.buffer = piece.substr(space + through);
    }

    // Writes the container into f's stream, then closes the stream.
    Met write_and_close(Written &f)
    {
        mind_buffering(f);
        const std::string &icon = r.icon;
        size_t written = 0;
        Met m = DONE;
        while (const Call *c = maybe(on_fd("fwrite", f.stream))) {
            if (c->failed) {
                m = met_writing(c->error);
                break;
            }
            const size_t n = size_t(std::stol(arg(*c, 1)));
            buffer(f, icon.substr(written, n));
            written += n;
        }
        if (m == DONE && written != icon.size())
            off_route("wrote " + std::to_string(written) + " bytes of the " +
                      std::to_string(icon.size()) + " of the icon");
        if (m == DONE) {
            const Call &fl =
                expect(on_fd("fflush", f.stream), "the stream flushed");
            if (fl.failed)
                m = met_writing(fl.error);
            else
                target(f) += f.buffer, f.buffer.clear();
        }
        const Call &cl = expect(on_fd("fclose", f.stream), "the stream closed");
        target(f) +=
            f.buffer; // the close writes what is left, whatever it says
        f.buffer.clear();
        if (cl.failed && m == DONE)
            m = met_writing(cl.error);
        return m;
    }

    Met flush(Written &f)
    {
        const Call &c =
            expect(on_fd("fdatasync", f.fd), "the file flushed to disk");
        if (c.failed && !flush_taken_as_done(c.error))
            return met_writing(c.error);
        return DONE;
    }

    // The unnamed file's link, where every signal is held; and the look
    // that it names the very file. Returns DONE, or what the link met.
    Met link_as(Written &f, const std::string &as)
    {
        const Call &c = expect(
            [&](const Call &d) {
                return is(d, "linkat", 4) &&
                       d.args[1] == "/proc/self/fd/" + std::to_string(f.fd) &&
                       d.args[2] == std::to_string(out_dir) &&
                       (as.empty() ? new_file_name(d.args[3], name)
                                   : d.args[3] == as);
            },
            as.empty() ? "the unnamed file linked as .NAME.XXXXXX"
                       : "the unnamed file linked at the output's name");
        if (as.empty() && depth == 0)
            broken.push_back("the unnamed file linked beside the output with "
                             "signals not held");
        if (c.failed)
            return met_naming(c.error);
        const std::string linked = c.args[3];
        disk.names[dir + linked] = f.node;
        if (const Call *failed =
                checks({in_folder("fstatat", linked), on_fd("fstat", f.fd)})) {
            // Not known to name the very file: taken away again, where
            // what the name holds could be looked at.
            if (failed->name == "fstat")
                remove_if_same(linked, f.node);
            return CANNOT_MAKE;
        }
        if (as.empty()) {
            f.temp = linked;
            undo.temp = linked;
            undo.temp_fd = f.fd;
            undo.temp_node = f.node;
        }
        return DONE;
    }

    Met replace(Written &f, bool held)
    {
        const Call &c = expect(
            [&](const Call &d) {
                return is(d, "renameat", 4) &&
                       d.args[0] == std::to_string(out_dir) &&
                       d.args[1] == f.temp &&
                       d.args[2] == std::to_string(out_dir) &&
                       d.args[3] == name;
            },
            "the new file renamed over the output");
        if (held && depth == 0)
            broken.push_back("the unnamed file renamed with signals not held");
        if (c.failed)
            return met_renaming(c.error);
        disk.names[entry] = disk.names[dir + f.temp];
        disk.names.erase(dir + f.temp);
        at_next_mask.push_back([this] { undo.temp.clear(); });
        f.temp.clear();
        return DONE;
    }

    Met commit(Way w, Written &f)
    {
        if (w == IN_PLACE)
            return DONE;
        if (w == NAMED)
            return replace(f, false);
        Met m = NAME_TAKEN;
        if (at == AT_NOTHING) {
            m = link_as(f, name);
            if (m != NAME_TAKEN)
                return m;
        }
        for (int tries = 0; tries < 100 && m == NAME_TAKEN; tries++)
            m = link_as(f, "");
        if (m != DONE)
            return m;
        return replace(f, true);
    }

    // Whether the output path still leads to the output's folder held,
    // where the file now stands: a failure to tell fails the run, and a
    // new file at the output's name is then noted to be removed.
    Met at_path(Way w, Written &f)
    {
        const std::string folder = folder_of(out);
        if (folder.empty())
            return DONE;
        const Call &open = expect(
            [&](const Call &c) {
                return is(c, "openat", 3) && c.args[0] == "cwd" &&
                       c.args[1] == folder && flag(c, 2, "dir");
            },
            "the output's folder opened by its path");
        bool same = !open.failed;
        if (same)
            same = !expect(on_fd("fstat", open.rc), "a look at it").failed;
        if (same)
            same = !expect(on_fd("fstat", out_dir), "a look at the folder held")
                        .failed;
        if (same)
            return DONE;
        if (w != IN_PLACE) {
            const long fd = f.fd;
            const size_t node = f.node;
            at_next_mask.push_back([this, fd, node] {
                undo.at_output = true;
                undo.output_fd = fd;
                undo.output_node = node;
            });
        }
        return FAILED;
    }

    // Removes n in the output's folder if it still names node, in one step
    // that no other process can come between: set aside to a fresh
    // .NAME.XXXXXX, looked at there and removed; put back where what
    // stands there is not known to be it.
    void remove_if_same(const std::string &n, size_t node)
    {
        const std::string d = std::to_string(out_dir);
        auto look_at = [&](const std::string &what) {
            return [=](const Call &c) {
                return is(c, "fstatat", 3) && c.args[0] == d &&
                       c.args[1] == what && c.args[2] == "nofollow";
            };
        };
        const Call &look =
            expect(look_at(n), "a look at " + n + ", to remove it");
        const auto now = disk.names.find(dir + n);
        if (look.failed || now == disk.names.end() || now->second != node)
            return;
        std::string aside;
        for (int tries = 0;; tries++) {
            if (tries == 10)
                return;
            const Call &free = expect(
                [&](const Call &c) {
                    return is(c, "fstatat", 3) && c.args[0] == d &&
                           new_file_name(c.args[1], name) &&
                           c.args[2] == "nofollow";
                },
                "a look for a name to set it aside");
            aside = free.args[1];
            if (free.failed)
                break;
        }
        auto renamed = [&](const std::string &from, const std::string &to) {
            return [=](const Call &c) {
                return is(c, "renameat", 4) && c.args[0] == d &&
                       c.args[1] == from && c.args[2] == d && c.args[3] == to;
            };
        };
        if (expect(renamed(n, aside), n + " set aside").failed)
            return;
        disk.names[dir + aside] = node;
        disk.names.erase(dir + n);
        auto gone = [&] {
            if (!expect(in_folder("unlinkat", aside),
                        "the file set aside removed")
                     .failed)
                disk.names.erase(dir + aside);
        };
        if (!expect(look_at(aside), "a look at the file set aside").failed)
            return gone();
        const Call &back = expect(
            [&](const Call &c) {
                return is(c, "linkat", 4) && c.args[0] == d &&
                       c.args[1] == aside && c.args[2] == d && c.args[3] == n;
            },
            "what was set aside put back");
        if (!back.failed)
            disk.names[dir + n] = node;
        if (!back.failed || back.error == "EEXIST")
            return gone();
        if (expect(look_at(n), "a look at " + n).failed &&
            !expect(renamed(aside, n), "what was set aside renamed back")
                 .failed) {
            disk.names[dir + n] = node;
            disk.names.erase(dir + aside);
        }
    }

    // Undoes what the way did: its new file removed where it still is that
    // file, the old file emptied.
    void remove_new_file(long fd, const std::string &temp)
    {
        if (expect(on_fd("fstat", fd), "a look at the new file").failed)
            return;
        const bool there = disk.names.count(dir + temp) != 0;
        const Call &look = expect(
            [&](const Call &c) {
                return is(c, "fstatat", 2) &&
                       c.args[0] == std::to_string(out_dir) &&
                       c.args[1] == temp;
            },
            "a look at .NAME.XXXXXX");
        if (look.failed || !there)
            return;
        if (!expect(in_folder("unlinkat", temp), "the new file removed").failed)
            disk.names.erase(dir + temp);
    }

    void abandon(Way w, Written &f)
    {
        apply_pending_mask_changes();
        undo_at_output();
        if (!undo.temp.empty())
            remove_new_file(undo.temp_fd, undo.temp);
        if (undo.empty >= 0) {
            const Call &c =
                expect(on_fd("ftruncate", undo.empty), "the file emptied");
            if (!c.failed)
                (undo.empty_is_sink ? sink : disk.nodes[undo.empty_node].bytes)
                    .clear();
        }
        if (w == IN_PLACE)
            maybe(on_fd("fstat", f.fd));
        at_next_mask.push_back([this] {
            undo.temp.clear();
            undo.empty = -1;
            undo.at_output = false;
        });
        f.temp.clear();
    }

    // The new file at the output's name, removed if it is still that file.
    void undo_at_output()
    {
        if (!undo.at_output)
            return;
        if (!expect(on_fd("fstat", undo.output_fd), "a look at the new file")
                 .failed)
            remove_if_same(name, undo.output_node);
    }

    void close_after(Way w, Written &f)
    {
        if (w == IN_PLACE)
            maybe(on_fd("fstat", f.fd));
        at_next_mask.push_back([this] {
            undo.temp.clear();
            undo.empty = -1;
        });
    }

    // A signal's handler: what undo holds, undone.
    void handler()
    {
        undo_at_output();
        if (!undo.temp.empty())
            remove_new_file(undo.temp_fd, undo.temp);
        if (undo.empty >= 0) {
            const Call &c =
                expect(on_fd("ftruncate", undo.empty), "the file emptied");
            if (!c.failed)
                (undo.empty_is_sink ? sink : disk.nodes[undo.empty_node].bytes)
                    .clear();
        }
        if (undo.nonblocking >= 0)
            give_back(undo.nonblocking);
    }

    // The caller's descriptor made non-blocking again.
    void give_back(long fd)
    {
        if (expect(
                [&](const Call &c) {
                    return is(c, "fcntl", 2) &&
                           c.args[0] == std::to_string(fd) &&
                           c.args[1] == "getfl";
                },
                "a look at the descriptor's flags")
                .failed)
            return;
        const Call &c = expect(
            [&](const Call &d) {
                return is(d, "fcntl", 3) && d.args[0] == std::to_string(fd) &&
                       d.args[1] == "setfl" && d.args[2] == "nonblock";
            },
            "the descriptor made non-blocking again");
        if (!c.failed)
            flags_back = true;
    }

    // The stream at the output path, written where it stands.
    Result stream()
    {
        Written f;
        f.to_sink = true;
        // A descriptor of the command's is copied, or opened through the
        // system where links led into /proc: either writes descriptor N.
        const Call *first = peek();
        if (descriptor && first != nullptr && is(*first, "fcntl", 2) &&
            first->args[1] == "getfl") {
            const Call &flags = expect(
                [](const Call &c) {
                    return is(c, "fcntl", 2) && c.args[1] == "getfl";
                },
                "a look at the descriptor's flags");
            const long caller = std::stol(flags.args[0]);
            if (flags.failed)
                return NOT_CREATED;
            const Call &dup = expect(
                [&](const Call &c) {
                    return is(c, "fcntl", 2) && c.args[0] == flags.args[0] &&
                           c.args[1] == "dupfd";
                },
                "a copy of the descriptor");
            if (dup.failed)
                return NOT_CREATED;
            f.fd = dup.rc;
            if (nonblocking) {
                at_next_mask.push_back(
                    [this, caller] { undo.nonblocking = caller; });
                const Call &c = expect(
                    [&](const Call &d) {
                        return is(d, "fcntl", 3) &&
                               d.args[0] == std::to_string(f.fd) &&
                               d.args[1] == "setfl" && d.args[2] == "blocking";
                    },
                    "the descriptor made blocking");
                apply_pending_mask_changes();
                if (c.failed) {
                    give_back(caller);
                    at_next_mask.push_back([this] { undo.nonblocking = -1; });
                    return NOT_CREATED;
                }
                flags_back = false;
            }
        } else {
            const Call &open = expect(
                [](const Call &c) {
                    return is(c, "openat", 3) && flag(c, 2, "wr");
                },
                "the stream opened");
            const Call *opened = &open;
            if (open.failed && open.error == "ENXIO" &&
                flag(open, 2, "nonblock")) {
                if (r.f.by_harness && r.s.in_open)
                    end_by_harness();
                opened = &expect(
                    [](const Call &c) {
                        return is(c, "openat", 3) && flag(c, 2, "wr");
                    },
                    "the stream opened, waiting for a reader");
            }
            if (opened->failed)
                return NOT_CREATED;
            f.fd = opened->rc;
            // Still the very one found, of its kind: its flags are read
            // before it is looked at.
            const Call &flags = expect(
                [&](const Call &c) {
                    return is(c, "fcntl", 2) &&
                           c.args[0] == std::to_string(f.fd) &&
                           c.args[1] == "getfl";
                },
                "a look at the stream's flags");
            if (checks({on_fd("fstat", f.fd)}) != nullptr || flags.failed)
                return NOT_CREATED;
            const Call &c = expect(
                [&](const Call &d) {
                    return is(d, "fcntl", 3) &&
                           d.args[0] == std::to_string(f.fd) &&
                           d.args[1] == "setfl" && d.args[2] == "blocking";
                },
                "the stream made blocking");
            if (c.failed)
                return NOT_CREATED;
        }
        if (checks({on_fd("fstat", f.fd)}) != nullptr) {
            close_descriptor(f);
            return NOT_CREATED;
        }
        if (stream_over(f) != DONE) {
            close_descriptor(f);
            return NOT_CREATED;
        }
        if (file_behind) {
            const long fd = f.fd;
            at_next_mask.push_back([this, fd] {
                undo.empty = fd;
                undo.empty_is_sink = true;
            });
            const Call &empty =
                expect(on_fd("ftruncate", fd), "the file emptied");
            apply_pending_mask_changes();
            if (empty.failed) {
                expect(on_fd("fclose", f.stream), "its stream closed");
                close_descriptor(f);
                return NOT_CREATED;
            }
            sink.clear();
            if (expect(on_fd("lseek", fd), "the file's start").failed) {
                expect(on_fd("fclose", f.stream), "its stream closed");
                close_descriptor(f);
                return NOT_CREATED;
            }
        }
        Met m = r.f.by_harness && r.s.in_write ? write_till_struck(f)
                                               : write_and_close(f);
        if (m == DONE && file_behind)
            m = flush(f);
        if (m != DONE) {
            // Undone as a signal would: a file behind emptied, the
            // descriptor's flags given back.
            handler();
            if (file_behind)
                maybe(on_fd("fstat", f.fd));
            at_next_mask.push_back([this] { undo.empty = -1; });
        }
        close_descriptor(f);
        return m == DONE ? WRITTEN : FAILED_WRITE;
    }

    // The stream's descriptor let go; the caller's given its flags back.
    void close_descriptor(const Written &f)
    {
        if (file_behind && f.fd >= 0)
            maybe(on_fd("fstat", f.fd));
        if (undo.nonblocking >= 0)
            give_back(undo.nonblocking);
        at_next_mask.push_back([this] {
            undo.empty = -1;
            undo.nonblocking = -1;
        });
    }

    // A signal the harness sends, at a moment no call marks: the run ends
    // there, having undone what it must.
    [[noreturn]] void end_by_harness()
    {
        const int s = r.f.sig;
        if (undoes(s) && something_to_undo())
            handler();
        sig = s;
        status = -1;
        throw Ended{};
    }

    // A write into a FIFO that no one reads, struck while it blocks.
    Met write_till_struck(Written &f)
    {
        while (maybe(on_fd("fwrite", f.stream)))
            ;
        sink_prefix = true;
        end_by_harness();
    }

    void rollback()
    {
        remove_if_same(name, found);
    }
};

// An entry as the model expects it, in a report.
std::string
told_node(const Node *n)
{
    if (n == nullptr)
        return "nothing";
    if (n->what != "file")
        return n->what;
    return (n->some_prefix ? "part of " : "a file of ") +
           std::to_string(n->bytes.size()) + " bytes";
}

} // namespace

std::vector<Call>
parse_trace(const std::string &text)
{
    std::vector<Call> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Call c;
        c.number = int(calls.size()) + 1;
        c.line = line;
        std::istringstream words(line);
        words >> c.name;
        std::string w;
        bool result = false;
        while (words >> w && !(result = w == "=>"))
            c.args.push_back(w);
        // Windows's fault library traces a name and "failed" alone.
        if (!result && !c.args.empty() && c.args.back() == "failed") {
            c.args.pop_back();
            c.failed = true;
        }
        words >> c.rc;
        while (words >> w) {
            if (w == "failed") {
                c.failed = true;
                words >> c.error;
            } else {
                c.kind = w;
            }
        }
        calls.push_back(c);
    }
    return calls;
}

std::vector<std::string>
exact_check(const Run &r, const Outcome &o)
{
    Reader m(r, o);
    std::vector<std::string> broken = m.read();
    if (r.f.at != 0 && !r.f.error.empty()) {
        const size_t k = size_t(r.f.at);
        if (k > o.calls.size() || !o.calls[k - 1].failed)
            broken.push_back("the fault did not strike call " +
                             std::to_string(k));
    }
    if (m.mismatch)
        return broken;
    // Exit status and messages.
    if (o.status != m.status || (m.status == -1 && o.sig != m.sig))
        broken.push_back(
            "ended by " +
            (o.status == -1 ? "signal " + std::to_string(o.sig)
                            : "exit status " + std::to_string(o.status)) +
            " where the manual has " +
            (m.status == -1 ? "signal " + std::to_string(m.sig)
                            : "exit status " + std::to_string(m.status)));
    if (o.err != m.err)
        broken.push_back("printed \"" + o.err + "\" where the manual has \"" +
                         m.err + "\"");
    // Every entry as expected.
    std::map<std::string, bool> names;
    for (const auto &[n, e] : o.after)
        names[n] = true;
    for (const auto &[n, k] : m.disk.names)
        names[n] = true;
    for (const auto &[n, seen] : names) {
        const auto now = o.after.find(n);
        const Entry *e = now == o.after.end() ? nullptr : &now->second;
        const Node *want = m.disk.at(n);
        bool same = (e == nullptr) == (want == nullptr);
        if (same && e != nullptr) {
            same =
                e->what == want->what &&
                (want->some_prefix
                     ? want->bytes.compare(0, e->bytes.size(), e->bytes) == 0 &&
                           e->bytes.size() <= want->bytes.size()
                     : e->bytes == want->bytes);
            if (same && e->what != "dir") {
                const auto id = std::make_pair(e->dev, e->ino);
                const auto &ids = m.disk.identities;
                same = want->was >= 0
                           ? ids[size_t(want->was)] == id
                           : std::find(ids.begin(), ids.end(), id) == ids.end();
            }
        }
        if (!same)
            broken.push_back(n + " holds " + told(e) +
                             " where the manual has " + told_node(want) +
                             (want != nullptr && want->was < 0 &&
                                      e != nullptr && e->what == want->what
                                  ? " (a new file)"
                                  : ""));
    }
    // The stream.
    if (r.s.sink != NO_SINK &&
        !(m.sink_prefix ? m.sink.compare(0, o.stream.size(), o.stream) == 0 &&
                              o.stream.size() <= m.sink.size()
                        : o.stream == m.sink))
        broken.push_back("the stream got " + std::to_string(o.stream.size()) +
                         " bytes where the manual has " +
                         std::to_string(m.sink.size()));
    if (r.c.out_nonblock && o.flags_back != m.flags_back)
        broken.push_back(o.flags_back
                             ? "standard output's flags given back "
                               "where they could not be"
                             : "standard output's flags not given back");
    return broken;
}

} // namespace sweep
} // namespace cli
