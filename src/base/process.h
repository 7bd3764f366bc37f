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

/// The exit status of a run that an interrupt ended where the system has no
/// signal to end it by (Windows: Ctrl-C, Ctrl-Break, the console's close):
/// 130, as a POSIX shell reports a run that SIGINT ended. Positive, so that a
/// batch file's `if errorlevel 1` takes it for a failure. POSIX ends the
/// process by the signal itself (a shell shows 128 + its number).
constexpr int interrupted_status = 130;

/// Has `cleanup` run when the program is interrupted or told to end (SIGINT,
/// SIGTERM, SIGHUP, SIGQUIT; on Windows Ctrl-C, Ctrl-Break and the console's close),
/// then ends the process as the interruption would have ended it (POSIX: by
/// the signal; Windows: with interrupted_status). `cleanup` runs in a signal
/// handler (POSIX) or on a thread of its own (Windows): it may only call
/// functions that are safe there. It runs once, however many come.
void catch_interrupts(void (*cleanup)());

/// True once an interrupt's cleanup has begun on another thread than the
/// main one (Windows: the console's), while the main thread goes on: a
/// platform backend then stops the main thread at its next call. Always
/// false on POSIX, where the handler runs on the interrupted thread itself.
bool interrupt_in_progress();

/// What a platform backend waits on beside its own I/O, so that no wait of
/// the main thread outlives an interrupt: on Windows an event (a HANDLE), set
/// as interrupt_in_progress becomes true; nullptr before catch_interrupts.
/// nullptr on POSIX.
void* interrupt_event();

/// The program's arguments as the system holds them: POSIX leaves argv as it
/// is; Windows takes them from the wide command line, in UTF-8, so that a
/// name in any language reaches the program whole. Call it first of all.
void program_arguments(int* argc, char*** argv);

/// The system's words for the last failed system call of this thread
/// (strerror(errno); FormatMessageW(GetLastError()) on Windows, in UTF-8). Call it before
/// anything else can fail.
const char* last_system_error();
