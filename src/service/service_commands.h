// SPDX-License-Identifier: GPL-2.0-or-later
// Restart, text query, monitor, and the flash page dump and rewrite.
#pragma once

#include "protocol/link.h"

/// 0: sends the restart frame; nothing comes back.
outcome restart_unit(unit_link& link);
/// 1: asks for the unit's 40-character text and prints it.
outcome read_text(unit_link& link);
/// M: copies every byte the unit sends to standard output, for ever.
[[noreturn]] void monitor_port(unit_link& link);
/// R: dumps the pages at word addresses 0x00 and 0x20, keeping the second
/// for Z. A refused or lost acknowledgement is expect_k's outcome: the
/// program must end, nothing more is sent.
outcome dump_pages(unit_link& link);
/// Z: writes the page kept by the last R at word address 0. Refused before
/// any R has run, and when the unit does not acknowledge it.
outcome write_first_page(unit_link& link);
