// SPDX-License-Identifier: GPL-2.0-or-later
// The update: programming the used pages and verifying them.
#pragma once

#include "base/settings.h"
#include "protocol/link.h"

constexpr int first_code_page = 3;
constexpr int end_code_pages = 112;
constexpr int first_eeprom_page = 264;
constexpr int end_eeprom_pages = 268;

/// The F command, with the switches of `run` (verify_only, eeprom_flag).
/// outcome::done once every code page compares equal; else what stopped it
/// (the file holds no code page or a byte differs: refused; a refused or
/// lost acknowledgement; a failed write), after its message. Either way the
/// program must end: the failure note then says whether the unit is
/// unchanged or holds part of the file, and how to finish the update.
outcome update_firmware(unit_link& link, const settings& run);
