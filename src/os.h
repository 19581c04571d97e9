/*
 * The few services the command needs of its platform, each platform in a
 * source file of its own. Paths are bytes as the command line gave them; on
 * Windows they are UTF-8 made from the wide command line, and turned back
 * into UTF-16 for every call that takes a path.
 *
 * The output goes through four steps, one output per process: prepare once,
 * then open, close and commit (again while close or commit asks for it, at
 * most three times in all), then finish once.
 */
#ifndef QUORREL_OS_H
#define QUORREL_OS_H

#include <cstdarg>
#include <cstdio>

/* os_output_close, os_output_commit: write the container once more, another
 * way (into a named file, or the old file in place). */
enum { OS_AGAIN = 1 };

int os_args(int *argc, char ***argv);
void os_report(const char *fmt, va_list ap);

int os_same_file(const char *out, const char *in);
long long os_file_size(const char *path);

FILE *os_open_input(const char *path);
int os_seek(FILE *fp, int whence);
long long os_tell(FILE *fp);

void os_output_prepare(const char *path);
FILE *os_output_open(void);
int os_output_close(FILE *fp, int rc);
int os_output_commit(void);
void os_output_finish(int rc);

#endif
