// SPDX-License-Identifier: GPL-2.0-or-later
// A test's other Windows program (under wine), for the files that +NAME
// writes:
//   file_helper hold FILE        opens FILE as an editor or an indexer holds
//                                it (reading and writing shared, deletion
//                                not), says "holding" on standard output and
//                                keeps it open until its standard input ends
//   file_helper hide FILE        sets FILE's hidden attribute
//   file_helper attributes FILE  prints FILE's attributes, in hex
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    _setmode(_fileno(stdout), _O_BINARY);  // "\n" ends a line, as the test reads it
    const wchar_t* what = argv[1];
    const wchar_t* name = argv[2];
    if (std::wcscmp(what, L"hold") == 0) {
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        char c;
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0) {
        }
        CloseHandle(h);
        return 0;
    }
    if (std::wcscmp(what, L"hide") == 0)
        return SetFileAttributesW(name, GetFileAttributesW(name) | FILE_ATTRIBUTE_HIDDEN) ? 0 : 1;
    if (std::wcscmp(what, L"attributes") == 0) {
        DWORD a = GetFileAttributesW(name);
        std::printf("%lx\n", static_cast<unsigned long>(a));
        return a == INVALID_FILE_ATTRIBUTES ? 1 : 0;
    }
    return 2;
}
