/*
 * The few services the command needs of its platform, each platform in a
 * source file of its own. Paths are bytes as the command line gave them; on
 * Windows they are UTF-8 made from the wide command line, and turned back
 * into UTF-16 for every call that takes a path.
 *
 * The output is replaced as a lock file is: held before the inputs are
 * read (os_output_hold), written once they are (os_output_write), then
 * released after success (os_output_release) or rolled back after a
 * failure (os_output_rollback).
 */
#ifndef QUORREL_OS_H
#define QUORREL_OS_H

#include <cstdarg>
#include <cstdio>

/* What stands at the output path, and how its replacement goes. */
struct output;

/* How os_output_write ended. */
enum output_result {
    OUTPUT_WRITTEN,     /* the container stands at the path, whole */
    OUTPUT_NOT_CREATED, /* no output could be created there */
    OUTPUT_FAILED,      /* one could, but writing it failed */
    OUTPUT_HELD,        /* another process holds the old file: it could be
                           neither replaced nor rewritten */
    OUTPUT_UNTOLD,      /* none was, for where the path leads could not be
                           told without /proc */
};

/* Writes the container into fp. Returns 0, or -1 if a write failed. */
typedef int (*output_writer)(FILE *fp, const void *arg);

int os_args(int *argc, char ***argv);
void os_report(const char *fmt, va_list ap);

long long os_file_size(const char *path);
FILE *os_open_input(const char *path);
int os_seek(FILE *fp, int whence);
long long os_tell(FILE *fp);

struct output *os_output_hold(const char *path);
int os_output_names(const struct output *o, const char *path);
enum output_result os_output_write(struct output *o, output_writer writer,
                                   const void *arg);
void os_output_release(struct output *o);
void os_output_rollback(struct output *o);

#endif
