// A named pipe's server, for the command's cases on Windows: makes
// \\.\pipe\NAME with a single instance, then the file READY, waits for one
// client and copies all that it writes into the file GOT. Exits 0 once the
// client has closed its end, having sent something.
//
//   win_pipe.exe NAME READY GOT

#include <cstdio>
#include <cstring>
#include <windows.h>

int
main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    char pipe[256];
    snprintf(pipe, sizeof pipe, "\\\\.\\pipe\\%s", argv[1]);
    HANDLE h =
        CreateNamedPipeA(pipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                         1, 65536, 65536, 0, NULL);
    FILE *ready = h != INVALID_HANDLE_VALUE ? fopen(argv[2], "wb") : NULL;
    if (ready == NULL || fclose(ready) != 0)
        return 3;
    if (!ConnectNamedPipe(h, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 4;
    FILE *got = fopen(argv[3], "wb");
    if (got == NULL)
        return 5;
    char buf[65536];
    DWORD n;
    size_t total = 0;
    while (ReadFile(h, buf, sizeof buf, &n, NULL) && n > 0) {
        fwrite(buf, 1, n, got);
        total += n;
    }
    return fclose(got) == 0 && total > 0 ? 0 : 6;
}
