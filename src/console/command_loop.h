// The prompt: one word at a time from standard input, dispatched on its
// first character.
#pragma once

/// Runs the handler that the first character of cmdstr names; a character
/// that names no command is ignored.
void dispatch_command();

/// Runs the prompt until a command ends the program; end of standard input
/// ends it with status 0.
[[noreturn]] void command_loop();

/// Reads the next white-space-separated word as a hexadecimal operand of the
/// command `command`. A word that is no hexadecimal number is consumed and
/// refused with a message: returns false. End of input ends the program.
bool read_hex_operand(const char* command, int* value);
