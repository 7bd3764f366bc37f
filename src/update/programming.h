// SPDX-License-Identifier: GPL-2.0-or-later
// The update: programming the used pages and verifying them.
#pragma once

/// Set by "-v": pages are only read back and compared, never written.
extern int verify_only;
/// Set by "-ee": the EEPROM pages are written as well as the code pages.
extern int eeprom_flag;

constexpr int first_code_page = 3;
constexpr int end_code_pages = 112;
constexpr int first_eeprom_page = 264;
constexpr int end_eeprom_pages = 268;

/// The F command. Never returns: status 0 once every code page compares
/// equal, 1 at the first byte that differs, a missing acknowledgement or a
/// failed write; then the last lines say whether the unit is unchanged or
/// holds part of the file, and how to finish the update.
[[noreturn]] void update_firmware();
