// SPDX-License-Identifier: GPL-2.0-or-later
// Hexadecimal digits as the HEX file, the unit's replies and its GPS
// sentences' checks write them.
#pragma once

/// Value of one hex digit, either case; -1 for any other character.
int hex_nibble(int c);
