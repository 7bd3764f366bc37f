// SPDX-License-Identifier: GPL-2.0-or-later
// Restart, text query, monitor, and the flash page dump and rewrite.
#pragma once

#include "protocol/link.h"

/// What R keeps for Z: the second page it dumped, that page's sum and the
/// check byte the unit sent with it. The unit's check is taken to be the sum
/// of the 64 data bytes, as R's own comparison has always shown it. The
/// console owns it from one command to the next.
struct kept_page {
    unsigned char page_buffer[page_size] = {};
    unsigned char page_sum = 0;
    unsigned char page_check = 0;
    bool page_kept = false;  // an R has filled page_buffer
};

/// 0: sends the restart frame; nothing comes back.
outcome restart_unit(unit_link& link);
/// 1: asks for the unit's 40-character text and prints it.
outcome read_text(unit_link& link);
/// M: copies every byte the unit sends to standard output, for ever.
[[noreturn]] void monitor_port(unit_link& link);
/// R: dumps the pages at word addresses 0x00 and 0x20, keeping the second
/// in `kept` for Z. A refused or lost acknowledgement is expect_k's outcome:
/// the program must end, nothing more is sent.
outcome dump_pages(unit_link& link, kept_page& kept);
/// Z: writes the page `kept` by the last R at word address 0. Refused before
/// any R has run, when the kept page failed its check, and when the unit does
/// not acknowledge it.
outcome write_first_page(unit_link& link, const kept_page& kept);
