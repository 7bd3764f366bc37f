// How the program ends, whichever way it ends: console output flushed and
// checked, the port released, the run's outcome in the exit status.
#pragma once

/// Writes out what the console holds. Called before every wait (a read from
/// the port or from standard input), so each message is seen before the
/// program waits, however it is buffered.
void flush_console();

/// Records that a command of this run failed (a refused or lost reply, a
/// refused operand, a file not written); end of input then exits with 1.
void note_command_failed();

/// True once note_command_failed has been called.
bool command_has_failed();

/// Ends the program with `status`: flushes the console, releases the port.
[[noreturn]] void end_program(int status);
