/*
 * The output's policy, the same on every system, over the primitives that
 * each system gives (output.h). The output is replaced as a lock file is:
 * held before the inputs are read, written once they are, then released or
 * rolled back.
 *
 * What stands at the output path (each system's sys_find tells it, and its
 * layer's table says how):
 *
 *   nothing        a new file, named there once whole
 *   a file, or a   a new file that takes its place, written in the first
 *   link replaced  of the ways below that works
 *   a stream       written where it stands: a device, FIFO, pipe or
 *                  descriptor; a file behind it rewritten from its start
 *   refused        nothing is written: the output is not created
 *   untold         nor here, where only /proc could tell where the path
 *                  leads: the run says so
 *
 * The ways of writing a new file, in the order tried:
 *
 *   UNNAMED   a file without a name until it is whole and flushed (Linux),
 *             then named at the output's name where nothing stood there,
 *             else beside it as .NAME.XXXXXX and put in its place
 *   NAMED     .NAME.XXXXXX beside the output from the start, made
 *             exclusively, flushed and put in the output's place
 *   IN_PLACE  the old file itself, emptied, written and flushed; only
 *             where a file was found
 *
 * A way that fails at any step goes on as the fallbacks table says, from
 * what the step met; anything the table does not name ends the run. NAME is
 * the output's name, cut at 200 bytes where longer, at a character's start;
 * each name taken is tried afresh, 100 times in all.
 *
 * A way whose file, once in place, is not where the output path leads (its
 * folder moved away meanwhile) has failed. A failure undoes what its way
 * did (sys_abandon: the new file removed, the file rewritten emptied, by the
 * path a fatal signal takes) and is OUTPUT_FAILED once a way made its file,
 * OUTPUT_NOT_CREATED where none did; OUTPUT_HELD where the last way met the
 * old file held by another process. After any failure the file found is
 * removed if it is still that very one (os_output_rollback).
 */

#include "output.h"
#include "os.h"

#include <cstdlib>

/* Tries at a name beside the output. */
enum { name_tries = 100 };

/* The ways of writing a new file, in the order they are tried. */
enum way { UNNAMED, NAMED, IN_PLACE, NO_WAY };

/* When a fallback applies. */
enum when {
    ALWAYS,
    ROOM, /* the old file has no other name, which would see it emptied,
             and the system rewrites for room: not Windows */
};

/*
 * The fallbacks: once way met what it met, the next way tried. What is
 * not here ends the run; IN_PLACE ends it at any failure, and is taken only
 * where a file was found.
 */
static const struct fallback {
    enum way way;
    enum outcome met;
    enum way next;
    enum when when;
} fallbacks[] = {
    /* no unnamed file here, or none that can be named: no O_TMPFILE, no
     * /proc, a file system that refuses the link */
    {UNNAMED, CANNOT_MAKE, NAMED, ALWAYS},
    /* a folder this user may not write */
    {NAMED, CANNOT_MAKE, IN_PLACE, ALWAYS},
    /* no name free in 100 tries */
    {UNNAMED, NAME_TAKEN, IN_PLACE, ALWAYS},
    {NAMED, NAME_TAKEN, IN_PLACE, ALWAYS},
    /* a refused rename: a file mounted at the path, across file systems, a
     * folder that may not be written; on Windows a move held up by another
     * process past its tries */
    {UNNAMED, REFUSED, IN_PLACE, ALWAYS},
    {NAMED, REFUSED, IN_PLACE, ALWAYS},
    /* room for the new icon, but not for the old and the new at once */
    {UNNAMED, NO_ROOM, IN_PLACE, ROOM},
    {NAMED, NO_ROOM, IN_PLACE, ROOM},
};

struct output {
    struct place *place;
    struct found found;
    uint64_t seed;        /* for the new file's names */
    char temp[temp_room]; /* the new file's name beside the output */
};

/* Returns the way to try once way met met, as the fallbacks table says. */
static enum way
next_way(const struct output *o, enum way way, enum outcome met)
{
    for (const struct fallback &f : fallbacks)
        if (f.way == way && f.met == met &&
            (f.when == ALWAYS || (o->found.one_name && sys_rewrites_for_room)))
            return f.next != IN_PLACE || o->found.at == AT_FILE ? f.next
                                                                : NO_WAY;
    return NO_WAY;
}

/*
 * Puts a fresh name beside the output named name into out (temp_room
 * bytes): .NAME.XXXXXX, drawn from *seed and the system's bits. Safe in a
 * signal handler.
 */
void
fresh_name(char *out, const char *name, uint64_t *seed)
{
    static const char set[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    size_t len = 0;
    for (; name[len] != '\0' && len <= kept_name; len++)
        out[len + 1] = name[len];
    if (len > kept_name) /* cut at a character's first byte */
        for (len = kept_name; len > 0 && (name[len] & 0xC0) == 0x80; len--)
            ;
    out[0] = '.';
    out[len + 1] = '.';
    *seed += sys_entropy() ^ 0x9E3779B97F4A7C15u;
    uint64_t z = *seed; /* splitmix64's finaliser */
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (size_t i = len + 2; i < len + 8; i++, z /= 62)
        out[i] = set[z % 62];
    out[len + 8] = '\0';
}

/* Draws a fresh name for the new file into o->temp. */
static void
draw_name(struct output *o)
{
    fresh_name(o->temp, o->found.name, &o->seed);
}

/*
 * Writes the container into fp, then closes it, whatever happened.
 * Returns DONE, or what the failure met.
 */
static enum outcome
write_and_close(FILE *fp, output_writer writer, const void *arg)
{
    enum outcome met = DONE;
    if (writer(fp, arg) != 0 || fflush(fp) != 0)
        met = sys_stream_failure();
    if (fclose(fp) != 0 && met == DONE)
        met = sys_stream_failure();
    return met;
}

/* Makes the new file for way, a fresh name for each name taken. Returns
 * DONE with its stream in *fp, or what the making met. */
static enum outcome
make(struct output *o, enum way way, FILE **fp)
{
    if (way == UNNAMED)
        return sys_make_unnamed(o->place, fp);
    if (way == IN_PLACE)
        return sys_open_old(o->place, fp);
    enum outcome met = NAME_TAKEN;
    for (int tries = 0; met == NAME_TAKEN && tries < name_tries; tries++) {
        draw_name(o);
        met = sys_make_named(o->place, o->temp, fp);
    }
    return met;
}

/*
 * Puts the new file, made for way and written, in the output's place.
 * Returns DONE, or what that met.
 */
static enum outcome
commit(struct output *o, enum way way)
{
    if (way == IN_PLACE)
        return DONE;
    if (way == UNNAMED) {
        /* Where nothing stood, nothing is left to replace. */
        enum outcome met = NAME_TAKEN;
        if (o->found.at == AT_NOTHING &&
            (met = sys_link(o->place, NULL)) != NAME_TAKEN)
            return met;
        for (int tries = 0; met == NAME_TAKEN && tries < name_tries; tries++) {
            draw_name(o);
            met = sys_link(o->place, o->temp);
        }
        if (met != DONE)
            return met;
    }
    return sys_replace(o->place, o->temp);
}

/*
 * Writes the container into a new file that takes the output's place, the
 * first way that works. Returns the result.
 */
static enum output_result
write_file(struct output *o, output_writer writer, const void *arg)
{
    enum output_result failed = OUTPUT_NOT_CREATED;
    enum way way = UNNAMED;
    while (way != NO_WAY) {
        FILE *fp = NULL;
        enum outcome met = make(o, way, &fp);
        if (met == DONE) {
            /* Once a way made its file, the output could be created. */
            failed = OUTPUT_FAILED;
            met = write_and_close(fp, writer, arg);
            if (met == DONE)
                met = sys_flush(o->place);
            if (met == DONE)
                met = commit(o, way);
            /* Exit 0 means the icon is where the path names. */
            if (met == DONE)
                met = sys_at_path(o->place);
            if (met != DONE)
                sys_abandon(o->place);
            sys_close(o->place);
        }
        if (met == DONE)
            return OUTPUT_WRITTEN;
        if (met == HELD)
            return OUTPUT_HELD;
        way = next_way(o, way, met);
    }
    return failed;
}

/*
 * Writes the container into the stream found at the output path, a file
 * behind it from its start, flushed, and emptied if the write fails.
 * Returns the result.
 */
static enum output_result
write_stream(struct output *o, output_writer writer, const void *arg)
{
    FILE *fp = NULL;
    int file = 0;
    if (sys_open_stream(o->place, &fp, &file) != DONE)
        return OUTPUT_NOT_CREATED;
    enum outcome met = write_and_close(fp, writer, arg);
    if (met == DONE && file)
        met = sys_flush(o->place);
    if (met != DONE)
        sys_abandon(o->place);
    sys_close(o->place);
    return met == DONE ? OUTPUT_WRITTEN : OUTPUT_FAILED;
}

/*
 * Finds what stands at path, to be replaced or written once the inputs are
 * loaded. Returns the output, or NULL if there is no memory for it, which
 * then no output can be created for.
 */
struct output *
os_output_hold(const char *path)
{
    struct output *o = static_cast<struct output *>(malloc(sizeof *o));
    if (o == NULL)
        return NULL;
    o->seed = 0;
    o->place = sys_find(path, &o->found);
    if (o->place == NULL) {
        free(o);
        return NULL;
    }
    return o;
}

/*
 * Returns 1 if path names what the output path leads to, 0 if it does not
 * or either cannot be examined: an input that cannot is left for the loader
 * to report, and an output that cannot is none the command can write.
 */
int
os_output_names(const struct output *o, const char *path)
{
    return o != NULL && sys_names(o->place, path);
}

/*
 * Puts the container that writer writes at the output path: into a new
 * file, or the stream found there. Returns the result.
 */
enum output_result
os_output_write(struct output *o, output_writer writer, const void *arg)
{
    if (o == NULL)
        return OUTPUT_NOT_CREATED;
    switch (o->found.at) {
    case AT_NOTHING:
    case AT_FILE:
        return write_file(o, writer, arg);
    case AT_STREAM:
        return write_stream(o, writer, arg);
    case AT_UNTOLD:
        return OUTPUT_UNTOLD;
    case AT_REFUSED:
        break;
    }
    return OUTPUT_NOT_CREATED;
}

/* Ends the output's life, leaving the path as it stands. */
void
os_output_release(struct output *o)
{
    if (o == NULL)
        return;
    sys_release(o->place);
    free(o);
}

/*
 * Ends the output's life after a failure: removes the file or link found at
 * the output path, so that no old icon is mistaken for a new one, if it is
 * still the very one found, unchanged: never another run's newer file.
 * Streams, and what is not the same file, are left alone.
 */
void
os_output_rollback(struct output *o)
{
    if (o != NULL && o->found.at == AT_FILE)
        sys_remove_found(o->place);
    os_output_release(o);
}
