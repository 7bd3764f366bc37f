// SPDX-License-Identifier: GPL-2.0-or-later
// How the program runs and ends, whichever way it ends: console output
// flushed and checked, the temporary file removed, the port released, the
// run's outcome in the exit status. The ground layer: it includes nothing of
// the layers above it, which hand it what it must release.
#pragma once

/// Called first of all: opens the standard streams that are not open on the
/// null device, makes output buffered (flushed before each wait), makes a
/// closed output pipe a write error, and has an interrupt (SIGINT, SIGTERM,
/// SIGHUP, SIGQUIT, Ctrl-C) remove the temporary file, release the port and end the
/// last line before the program ends as interrupted.
void begin_program();

/// Writes out what the console holds. Called before every wait (a read from
/// the port or from standard input), so each message is seen before the
/// program waits, however it is buffered.
void flush_console();

/// Records that a command of this run failed (a refused or lost reply, a
/// refused operand, a file not written); end of input then exits with 1.
void note_command_failed();

/// True once note_command_failed has been called.
bool command_has_failed();

/// Names the function that releases the port when the program ends or is
/// interrupted; the serial layer hands it over when it opens the port. It runs
/// in a signal handler too (on Windows on the console's own thread), so it may
/// only call functions that are safe there. nullptr: nothing to release.
void set_port_release(void (*release)());

/// Longest name set_temporary_file takes, NUL included.
constexpr int temporary_path_size = 4200;

/// Names the temporary file being written, which an interrupt or an end of
/// the program removes; nullptr once it is renamed or removed. A name that
/// does not fit temporary_path_size is not taken: returns false.
bool set_temporary_file(const char* path);

/// Names the lines that end_program prints when it ends the program with a
/// failure status, whichever step fails, and that an interrupt prints as its
/// last words: what the user must know at that moment (a unit left half
/// updated). Not copied: the text must be complete and stay as it is once
/// named; nullptr: none.
void set_failure_note(const char* note);

/// Ends the program with `status`: flushes the console and ends its last
/// line, prints the failure note when `status` is not 0, removes the
/// temporary file, releases the port. When standard output could not be
/// written, says so on standard error and makes a status of 0 a 1.
[[noreturn]] void end_program(int status);
