// SPDX-License-Identifier: GPL-2.0-or-later
// The update: programming the used pages and verifying them.
#pragma once

#include "base/settings.h"
#include "image/hex_loader.h"
#include "protocol/link.h"

constexpr int first_code_page = 3;
constexpr int end_code_pages = 112;
constexpr int first_eeprom_page = 264;
constexpr int end_eeprom_pages = 268;

/// How far F has come, and the failure note that says what a stop leaves on
/// the unit. It must outlive F: the note is printed when the program ends
/// after F, or by an interrupt while F runs (set_failure_note names it, not
/// copied). The console owns it for the whole run.
struct update_progress {
    /// A W or X frame went out: the unit may hold part of the file.
    bool page_sent = false;
    /// The failure note from the first page frame on.
    char partial_note[256] = "";
};

/// The F command: writes and verifies the pages of `image`, with the
/// switches of `run` (verify_only, eeprom_flag), and keeps its progress in
/// `progress`.
/// outcome::done once every code page compares equal; else what stopped it
/// (the file holds no code page or a byte differs: refused; a refused or
/// lost acknowledgement; a failed write), after its message. Either way the
/// program must end: the failure note then says whether the unit is
/// unchanged or holds part of the file, and how to finish the update.
outcome update_firmware(unit_link& link, const settings& run, const firmware_image& image, update_progress& progress);
