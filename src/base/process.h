// SPDX-License-Identifier: GPL-2.0-or-later
// The process as the platform runs it: its standard streams, its interrupts,
// its arguments and the system's words for a failure. Defined once for POSIX
// (platform_posix.cpp) and once for Win32 (platform_win32.cpp).
#pragma once

/// Opens on the null device each standard stream that is not open
/// (descriptors 0, 1 and 2; on Windows the standard handles), so that no
/// later open, the port's above all, takes a standard stream's place.
void open_missing_standard_streams();

/// Makes output to a closed pipe fail as a write error instead of ending the
/// process (POSIX: SIGPIPE ignored; Windows has no such signal).
void ignore_broken_pipe();

/// Has `cleanup` run when the program is interrupted or told to end (SIGINT,
/// SIGTERM, SIGHUP, SIGQUIT; on Windows Ctrl-C, Ctrl-Break and the console's close),
/// then ends the process as the interruption would have ended it. `cleanup`
/// runs in a signal handler (POSIX) or on a thread of its own (Windows): it
/// may only call functions that are safe there.
void catch_interrupts(void (*cleanup)());

/// The program's arguments as the system holds them: POSIX leaves argv as it
/// is; Windows takes them from the wide command line, in UTF-8, so that a
/// name in any language reaches the program whole. Call it first of all.
void program_arguments(int* argc, char*** argv);

/// The system's words for the last failed system call of this thread
/// (strerror(errno); FormatMessageW(GetLastError()) on Windows, in UTF-8). Call it before
/// anything else can fail.
const char* last_system_error();
