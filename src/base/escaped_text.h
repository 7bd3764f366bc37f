// SPDX-License-Identifier: GPL-2.0-or-later
// The unit's bytes as the console shows them in a message.
#pragma once

#include <cstddef>
#include <string>

/// The bytes as text that a terminal prints as it is: every byte outside
/// 0x20-0x7E but the line feed becomes \xNN (two lower-case hex digits).
/// Control codes, DEL and the C1 range (0x80-0x9F) start commands on many
/// terminals: bytes from the wire could clear the screen or draw a message
/// the program never printed.
std::string escaped_text(const char* bytes, std::size_t n);

/// The same for a NUL-ended text.
std::string escaped_text(const char* text);
