// SPDX-License-Identifier: GPL-2.0-or-later
// A test's reader at a named pipe on Windows (under wine): makes the one
// instance of \\.\pipe\NAME, says "listening" on standard output, takes the
// first client and copies all it writes into FILE.
//   pipe_server NAME FILE
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
    HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    std::FILE* out = _wfopen(argv[2], L"wb");
    if (!out)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 1;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0)
        std::fwrite(buf, 1, got, out);
    return std::fclose(out) == 0 ? 0 : 1;
}
