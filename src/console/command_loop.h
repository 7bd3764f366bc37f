// SPDX-License-Identifier: GPL-2.0-or-later
// The prompt: one word at a time from standard input, dispatched on its
// first character. The console owns standard input: it reads each command's
// operands or file name and hands them to the command's handler.
#pragma once

#include "base/settings.h"
#include "console/command_table.h"
#include "image/hex_loader.h"
#include "protocol/link.h"

#include <cstddef>
#include <cstdio>
#include <string>

/// Longest word, operand or file name taken. A longer one is still read
/// whole, never in pieces, and refused where it is used.
constexpr std::size_t max_word_kept = 4095;

/// Reads the next white-space-separated word from `in` whole, however long.
/// `word` keeps its first max_word_kept + 1 characters: more than
/// max_word_kept means a longer word. The white space after the word stays in
/// the input. Flushes the console first. False at end of input before a word.
bool read_word(std::FILE* in, std::string* word);

/// The file name of a `+` command whose word is `word`: the rest of the word
/// after the '+' and the rest of its line, spaces included, blanks at either
/// end dropped; empty for standard output. Reads the line end. False, after a
/// message, when the name is longer than max_word_kept.
bool read_file_name(std::FILE* in, const std::string& word, std::string* name);

/// Runs the command that the first character of `word` names in the command
/// table (console/command_table.h), reading its operands or file name from
/// `in`. A word whose first character names no command is told as such, and
/// counts as a failed command, as a refused operand or name does; nothing is
/// sent for it. A lower-case letter of a command gets a line that says so.
/// A word that begins with '?' prints the commands and what each needs,
/// and is no failure.
void dispatch_command(unit_link& link, const settings& run, const firmware_image& image, command_memory& memory,
                      const std::string& word, std::FILE* in);

/// Runs the prompt until a command ends the program, with the firmware
/// file's `image`; it owns what the commands keep for the run. End of
/// standard input ends it, with status 1 when a command of the run failed,
/// else 0.
[[noreturn]] void command_loop(unit_link& link, const settings& run, const firmware_image& image);
