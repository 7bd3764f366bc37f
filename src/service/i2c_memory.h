// SPDX-License-Identifier: GPL-2.0-or-later
// Direct access to the unit's I2C memory, which also holds its position log.
#pragma once

/// I: the line that opens the command, with the word typed; the console then
/// reads the address and the value.
void announce_memory_write(const char* word);
/// I: writes `value` at `address` (the unit sees their low 8 and 16 bits).
void write_memory_byte(int address, int value);
/// J: the line that opens the command, with the word typed; the console then
/// reads the address.
void announce_memory_read(const char* word);
/// J: prints the eight bytes at `address`, sign-extended.
void read_memory_block(int address);
/// T: writes the pattern (address & 0xFF) over the first 16384 bytes, reads
/// them back and reports every byte that differs; one that differs makes T a
/// failed command.
void test_memory();
/// The test over `count` bytes from `start`, within the first 16384. Returns
/// false, after its message, when a reply was lost: nothing more is sent.
bool mem_test_range(int start, int count);

/// Names the unit's I2C memory reply as what the next reads wait for.
void await_memory_reply();
