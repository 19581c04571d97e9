/*
 * The few services the command needs of its platform, each platform in a
 * source file of its own. Paths are bytes as the command line gave them; on
 * Windows they are UTF-8 made from the wide command line, and turned back
 * into UTF-16 for every call that takes a path.
 */
#ifndef QUORREL_OS_H
#define QUORREL_OS_H

#include <cstdarg>
#include <cstdio>

/* What os_clear_output found at the output path, and left there. */
enum os_output_kind {
    OS_OUTPUT_NEW,     /* nothing: the container goes in a new file */
    OS_OUTPUT_STREAM,  /* a stream or device, written where it stands */
    OS_OUTPUT_KEPT,    /* an old file that could not be removed */
    OS_OUTPUT_BLOCKED, /* a directory or the like: no file can go there */
};

int os_args(int *argc, char ***argv);
void os_report(const char *fmt, va_list ap);

int os_same_file(const char *out, const char *in);
long long os_file_size(const char *path);

FILE *os_open_input(const char *path);
int os_seek(FILE *fp, int whence);
long long os_tell(FILE *fp);

int os_clear_output(const char *path);
FILE *os_open_output(const char *path, int kind);
int os_close_output(FILE *fp, int rc);
int os_commit_output(const char *path);

#endif
