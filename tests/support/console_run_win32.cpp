// SPDX-License-Identifier: GPL-2.0-or-later
// A test's stand-in for a user's console on Windows (under wine): sets the
// console's input and output code page, then runs a program in that console
// in a process group of its own, as a launcher does (which starts it with
// Ctrl-C ignored), and ends with the program's exit code.
//
// Wine's console raises no event for a typed Ctrl-C; the test's SIGINT
// raises one in this helper alone, which hands it on. To every process of
// the console (process group 0), as a typed Ctrl-C reaches them on Windows,
// where CTRL_C_EVENT sent to any other group is documented as never
// received. Wine takes group 0 for the sender's own group, which holds this
// helper alone, and delivers CTRL_C_EVENT to another group: so it is sent to
// the program's group as well. The program takes one interrupt however many
// come; this helper hands one on a run, and ignores its own coming back.
//   console_run CODEPAGE PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cwchar>
#include <string>

static volatile DWORD program_group;
static volatile LONG handed_on;

static BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT || program_group == 0 || InterlockedExchange(&handed_on, 1) != 0)
        return TRUE;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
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
