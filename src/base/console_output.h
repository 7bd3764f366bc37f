// SPDX-License-Identifier: GPL-2.0-or-later
// The console's standard output, as the platform hands it on: defined once
// for POSIX (platform_posix.cpp) and once for Win32 (platform_win32.cpp).
#pragma once

/// Makes standard output pass every byte as it is (no CR added before a line
/// feed), fully buffered: what is printed reaches the console at the next
/// console_flush, which the program makes before every wait.
void console_raw_output();

/// Writes out what standard output holds. Keeps the last byte handed to the
/// console and the first failure to write.
void console_flush();

/// True when standard output is a terminal, where a line may be rewritten in
/// place; false for a file or a pipe.
bool console_is_terminal();

/// Ends the console's last line with a line feed, unless it already ends with
/// one or nothing was written: a decision on the bytes handed to the console,
/// not a guess. Safe in a signal handler and in cleanup on Windows.
void console_end_line();

/// Hands `text` to the console at once, after what the console was handed
/// before: for the interrupt's last words. Safe in a signal handler and in
/// cleanup on Windows.
void console_write_now(const char* text);

/// The system's words for the first failed write of standard output; nullptr
/// while none failed.
const char* console_write_failure();

/// Writes `text` (UTF-8) to standard error at once: at a Windows console in
/// its own letters (UTF-16), whatever its code page; elsewhere as the bytes
/// it is.
void console_error(const char* text);

/// At the program's end: when the console is this process's alone (a window
/// opened for it, as a double-click in Explorer or a file dropped on the
/// program opens one, which closes with the process) and standard input is
/// that console, says "Press Enter to close" and waits for Enter, so that
/// the last lines can be read. Nothing otherwise, and on POSIX.
void console_keep_window();
