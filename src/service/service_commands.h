// SPDX-License-Identifier: GPL-2.0-or-later
// Restart, text query, monitor, and the flash page dump and rewrite.
#pragma once

/// 0: sends the restart frame; nothing comes back.
void restart_unit();
/// 1: asks for the unit's 40-character text and prints it.
void read_text();
/// M: copies every byte the unit sends to standard output, for ever.
[[noreturn]] void monitor_port();
/// R: dumps the pages at word addresses 0x00 and 0x20, keeping the second.
void dump_pages();
/// Z: writes the page kept by the last R at word address 0. Refused before
/// any R has run.
void write_first_page();
