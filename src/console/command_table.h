// SPDX-License-Identifier: GPL-2.0-or-later
// The commands of the prompt, in one table: each command's letter, the
// operands the help shows after it, the procedure that runs it and its help
// line. The prompt dispatches on the first character of the typed word; the
// help, the manual page's check and the tests read this table.
#pragma once

#include "base/settings.h"
#include "image/hex_loader.h"
#include "protocol/link.h"
#include "service/service_commands.h"
#include "update/programming.h"

#include <cstddef>
#include <cstdio>
#include <string>

/// What commands keep for later: the page R read, for Z, and the progress of
/// F, whose failure note an interrupt prints too. The console owns the one
/// instance for the whole run (command_loop).
struct command_memory {
    kept_page page;
    update_progress update;
};

/// What a command runs with: the link to the unit, the run's settings, the
/// firmware file's image, what commands keep, the word typed and the input
/// its operands come from.
struct command_context {
    unit_link& link;
    const settings& run;
    const firmware_image& image;
    command_memory& memory;
    const std::string& word;
    std::FILE* in;
};

struct command_entry {
    char letter;
    /// As the help shows them right after the letter, their separator
    /// included: " addr val", "[file.kml]", "" for none.
    const char* operands;
    /// Reads the command's operands, runs it and settles its outcome: records
    /// a failure, or ends the program where the command does.
    void (*run)(command_context& c);
    /// The help's text for the command; a line feed starts a line of its own
    /// under the first.
    const char* help;
    /// What the unit must be running for the command, as `?` at the prompt
    /// tells it.
    const char* needs;
};

extern const command_entry command_table[];
extern const std::size_t command_count;

/// The entry whose letter is `c`; nullptr when `c` names no command.
const command_entry* find_command(char c);

/// The help's lines for the commands, one entry after another, each
/// "  LETTER+OPERANDS" padded to the help's column; `with_needs` adds a line
/// "needs: ..." under each.
std::string commands_help(bool with_needs = false);
