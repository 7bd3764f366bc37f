// SPDX-License-Identifier: GPL-2.0-or-later
// A test's stand-in for a user's console on Windows (under wine): sets the
// console's input and output code page, then runs a program in that console
// in a process group of its own, as a launcher does (which starts it with
// Ctrl-C ignored), and ends with the program's exit code. Ctrl-C typed at
// the console comes to this helper, which hands it to the program's group
// with GenerateConsoleCtrlEvent.
//   console_run CODEPAGE PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cwchar>
#include <string>

static DWORD program_group;

static BOOL WINAPI on_console_event(DWORD event)
{
    if (event == CTRL_C_EVENT && program_group != 0)
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, program_group);
    return TRUE;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    UINT code_page = static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10));
    SetConsoleCP(code_page);
    SetConsoleOutputCP(code_page);
    std::wstring command;
    for (int i = 2; i < argc; ++i) {
        // The tests' arguments hold no quotes.
        command += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                        &si, &pi))
        return 127;
    program_group = pi.dwProcessId;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}
