/*
 * The primitives that each system gives the output's policy (output.cpp):
 * a few operations on the output path and on the one file written at a
 * time, each answering in the terms of the policy's tables. os_unix.cpp
 * and os_win.cpp each define them, as a file system's layer gives its
 * methods to what sits above it.
 */
#ifndef QUORREL_OUTPUT_H
#define QUORREL_OUTPUT_H

#include <cstdint>
#include <cstdio>

/* What stands at the output path. */
enum situation {
    AT_NOTHING, /* nothing: a new file goes there */
    AT_FILE,    /* a file, or a link, that a new file replaces */
    AT_STREAM,  /* a device, FIFO, pipe or descriptor, written where it
                   stands */
    AT_REFUSED, /* what no output may go to, or what could not be told */
    AT_UNTOLD,  /* where only the system could tell what the path leads to,
                   and it cannot: refused, saying so */
};

/* What a primitive met, in the tables' terms. */
enum outcome {
    DONE,
    NO_ROOM,     /* no room on the disk, or a quota reached */
    NAME_TAKEN,  /* the name is taken */
    CANNOT_MAKE, /* this way cannot make or name its file here */
    REFUSED,     /* the new file may not take the output's place */
    HELD,        /* another process holds the old file, sharing neither
                    its writing nor its replacement (Windows) */
    FAILED,      /* anything else */
};

/* A system's own state of the output path and of the file being written. */
struct place;

/* What sys_find tells of the output path. */
struct found {
    enum situation at;
    const char *name; /* the output's name in its folder */
    int one_name;     /* AT_FILE: the file has no other name */
};

/*
 * Finds what stands at path, changing nothing there and opening no device
 * or stream there. Returns the place, with *f filled; or NULL where there
 * is no memory, and then no output can be made.
 */
struct place *sys_find(const char *path, struct found *f);

/* Returns 1 if path names what the output path leads to. */
int sys_names(const struct place *p, const char *path);

/* Makes the new file without a name, beside the output: *fp is its stream.
 * CANNOT_MAKE where the system has no such files. */
enum outcome sys_make_unnamed(struct place *p, FILE **fp);

/* Makes the new file as name in the output's folder, exclusively: *fp is
 * its stream, and a fatal end removes it. */
enum outcome sys_make_named(struct place *p, const char *name, FILE **fp);

/* Opens the old file found, as long as it is still the very one, and
 * empties it: *fp is its stream, unbuffered, and a fatal end empties it. */
enum outcome sys_open_old(struct place *p, FILE **fp);

/* Opens the stream found at the output path: *fp. A file behind it is
 * emptied, *file set, and a fatal end empties it. */
enum outcome sys_open_stream(struct place *p, FILE **fp, int *file);

/* Tells what the stream call that has just failed met. */
enum outcome sys_stream_failure(void);

/* Has the file written reach the disk, once its stream is closed. */
enum outcome sys_flush(struct place *p);

/* Gives the new file made without a name the name name beside the output,
 * or the output's own where name is NULL. */
enum outcome sys_link(struct place *p, const char *name);

/* Puts the new file, named name beside the output, in the output's place. */
enum outcome sys_replace(struct place *p, const char *name);

/* Tells whether the output path, as named, leads to the file just put in
 * place or rewritten: DONE, or FAILED where its folder has moved away. */
enum outcome sys_at_path(struct place *p);

/* Undoes what the file being written has done, by the path a fatal end
 * takes: a new file is removed, a file rewritten is emptied. */
void sys_abandon(struct place *p);

/* Lets go of the file written, as it stands, and of all it holds. */
void sys_close(struct place *p);

/* Removes the file or link found at the output path, if it is still that
 * very one, unchanged but by this run. */
void sys_remove_found(struct place *p);

/* Ends the place's life. */
void sys_release(struct place *p);

/* Returns bits that are hard to foresee, for the new file's names. */
uint64_t sys_entropy(void);

/* Longest part of the output's name kept in a name beside it, and the room
 * for that name: ".", the part, ".", six characters, the zero. */
enum { kept_name = 200, temp_room = kept_name + 9 };

/* The policy's rule for names beside the output, for a primitive that
 * needs one: puts a fresh .NAME.XXXXXX for the output named name into out
 * (temp_room bytes), drawn from *seed. Safe in a signal handler. */
void fresh_name(char *out, const char *name, uint64_t *seed);

/* Whether the old file is rewritten in place where there is no room for a
 * new one beside it: not on Windows, where the run fails. */
extern const int sys_rewrites_for_room;

#endif
