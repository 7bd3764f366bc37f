// Direct access to the unit's I2C memory, which also holds its position log.
#pragma once

/// I: writes the value typed after the word at the address typed before it.
void write_memory_byte();
/// J: prints the eight bytes at the typed address, sign-extended.
void read_memory_block();
/// T: writes the pattern (address & 0xFF) over the first 16384 bytes, reads
/// them back and reports every byte that differs.
void test_memory();
/// The test over `count` bytes from `start`, within the first 16384. Returns
/// false, after its message, when a reply was lost: nothing more is sent.
bool mem_test_range(int start, int count);

/// Names the unit's I2C memory reply as what the next reads wait for.
void await_memory_reply();
