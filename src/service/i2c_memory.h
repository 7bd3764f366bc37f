// SPDX-License-Identifier: GPL-2.0-or-later
// Direct access to the unit's I2C memory, which also holds its position log.
#pragma once

#include "protocol/link.h"

/// I: the line that opens the command, with the word typed; the console then
/// reads the address and the value.
void announce_memory_write(const char* word);
/// I: writes `value` at `address` (the unit sees their low 8 and 16 bits).
outcome write_memory_byte(unit_link& link, int address, int value);
/// J: the line that opens the command, with the word typed; the console then
/// reads the address.
void announce_memory_read(const char* word);
/// J: prints the eight bytes at `address`, each sign-extended from 8 bits
/// ("%x" of -128 to -1 prints ffffff80 to ffffffff, as it always has).
outcome read_memory_block(unit_link& link, int address);
/// T: writes the pattern (address & 0xFF) over the first 16384 bytes, reads
/// them back and reports every byte that differs, then one verdict line. outcome::refused when one
/// differed (the test went on to the end); what an exchange gave when it
/// failed: nothing more is then sent.
outcome test_memory(unit_link& link);
/// The test over `count` bytes from `start`, within the first 16384; adds
/// each byte that differs to `differing`. What the first failed exchange
/// gave, after its message: nothing more is sent; else outcome::done.
outcome mem_test_range(unit_link& link, int start, int count, int* differing);

/// Names the unit's I2C memory reply as what the next reads wait for.
void await_memory_reply(unit_link& link);
