// SPDX-License-Identifier: GPL-2.0-or-later
// The console's standard input, as the platform hands it over: defined once
// for POSIX (platform_posix.cpp) and once for Win32 (platform_win32.cpp).
#pragma once

#include <cstdio>

/// The next byte of `in`; EOF at the end of input. POSIX: the stream's bytes
/// as they are. Windows, standard input: UTF-8, whatever the console's code
/// page (a console is read in UTF-16); redirected input as it is when a line
/// is valid UTF-8, else taken in the ANSI code page. Ctrl-C at a console is
/// no end of input: the program then ends as interrupted.
int console_getc(std::FILE* in);

/// The keys that end the input at a console, as the start text names them:
/// "Ctrl-D"; on Windows "Ctrl-Z then Enter".
const char* console_end_of_input_keys();

/// Gives back `c`, the byte console_getc(in) has just returned, to be read again.
void console_ungetc(int c, std::FILE* in);
