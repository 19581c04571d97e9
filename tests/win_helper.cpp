// What the command's cases on Windows need of another Windows process, run
// under wine beside the command:
//
//   win_helper.exe pipe NAME READY GOT
//       makes \\.\pipe\NAME with a single instance, then the file READY,
//       waits for one client and copies all that it writes into the file
//       GOT. Exits 0 once the client has closed its end, having sent
//       something.
//   win_helper.exe hold PATH ACCESS SHARE READY GONE
//       opens PATH for reading (ACCESS r) or writing (w), sharing what
//       SHARE names of r, w and d (reading, writing, deletion; - for
//       nothing), as an editor or a virus scanner holds a file; makes the
//       file READY, and holds PATH till the file GONE exists.
//   win_helper.exe short PATH
//       prints the 8.3 name of PATH's last component.
//   win_helper.exe console READY COMMAND [ARGUMENT...]
//       runs COMMAND on a console of its own, with this process's standard
//       streams, and once the file READY exists sends that console a
//       Ctrl+C (GenerateConsoleCtrlEvent), as another program on the
//       console does; exits with COMMAND's status.
//
// Exits 2 for a bad call, 3 and on where the system refuses a step.

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <windows.h>

namespace
{

// Returns whether the file path exists.
bool
exists(const char *path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// Makes the empty file path. Returns whether it could.
bool
make(const char *path)
{
    FILE *fp = fopen(path, "wb");
    return fp != NULL && fclose(fp) == 0;
}

int
pipe(const char *name, const char *ready, const char *got_path)
{
    char path[256];
    snprintf(path, sizeof path, "\\\\.\\pipe\\%s", name);
    HANDLE h =
        CreateNamedPipeA(path, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                         1, 65536, 65536, 0, NULL);
    if (h == INVALID_HANDLE_VALUE || !make(ready))
        return 3;
    if (!ConnectNamedPipe(h, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 4;
    FILE *got = fopen(got_path, "wb");
    if (got == NULL)
        return 5;
    static char buf[65536];
    DWORD n;
    size_t total = 0;
    while (ReadFile(h, buf, sizeof buf, &n, NULL) && n > 0) {
        fwrite(buf, 1, n, got);
        total += n;
    }
    return fclose(got) == 0 && total > 0 ? 0 : 6;
}

int
hold(const char *path, const char *access, const char *share, const char *ready,
     const char *gone)
{
    DWORD mode = 0;
    for (const char *s = share; *s != '\0'; s++)
        mode |= *s == 'r'   ? FILE_SHARE_READ
                : *s == 'w' ? FILE_SHARE_WRITE
                : *s == 'd' ? FILE_SHARE_DELETE
                            : 0;
    HANDLE h = CreateFileA(path, *access == 'w' ? GENERIC_WRITE : GENERIC_READ,
                           mode, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE || !make(ready))
        return 3;
    while (!exists(gone))
        Sleep(5);
    CloseHandle(h);
    return 0;
}

int
short_name(const char *path)
{
    char got[MAX_PATH];
    const DWORD n = GetShortPathNameA(path, got, sizeof got);
    if (n == 0 || n >= sizeof got)
        return 3;
    const char *last = got;
    for (const char *c = got; *c != '\0'; c++)
        if (*c == '\\' || *c == '/')
            last = c + 1;
    printf("%s\n", last);
    return 0;
}

// Appends the argument arg to the command line at line, quoted as
// CommandLineToArgvW reads it back.
void
quote(wchar_t *line, size_t room, const wchar_t *arg)
{
    size_t n = wcslen(line);
    auto put = [&](wchar_t c) {
        if (n + 1 < room)
            line[n++] = c;
    };
    if (n > 0)
        put(L' ');
    put(L'"');
    for (const wchar_t *c = arg;; c++) {
        size_t slashes = 0;
        for (; *c == L'\\'; c++)
            slashes++;
        // Backslashes are doubled only before a quote, and the end's.
        const size_t times = *c == 0 || *c == L'"' ? 2 : 1;
        for (size_t i = 0; i < slashes * times; i++)
            put(L'\\');
        if (*c == 0)
            break;
        if (*c == L'"')
            put(L'\\');
        put(*c);
    }
    put(L'"');
    line[n] = 0;
}

int
console(const char *ready, int argc, wchar_t **argv)
{
    static wchar_t line[32768];
    for (int i = 0; i < argc; i++)
        quote(line, sizeof line / sizeof *line, argv[i]);
    // The standard streams as found, which a console of one's own would
    // take the place of.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    FreeConsole();
    if (!AllocConsole())
        return 3;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        return 4;
    // Ignored here from now on, not by the command, which was started
    // before.
    SetConsoleCtrlHandler(NULL, TRUE);
    while (!exists(ready) &&
           WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT)
        ;
    if (exists(ready) && !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        return 5;
    DWORD status;
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(pi.hProcess, &status))
        return 6;
    return static_cast<int>(status);
}

} // namespace

int
main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "pipe") == 0)
        return pipe(argv[2], argv[3], argv[4]);
    if (argc == 7 && strcmp(argv[1], "hold") == 0)
        return hold(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (argc == 3 && strcmp(argv[1], "short") == 0)
        return short_name(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "console") == 0) {
        int n;
        wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
        if (w == NULL || n != argc)
            return 2;
        return console(argv[2], n - 3, w + 3);
    }
    return 2;
}
