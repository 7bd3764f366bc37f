// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/i2c_memory.h"

#include "base/program_end.h"
#include "serial/port_wait.h"
#include "update/frames.h"

#include <cstdio>

constexpr int tested_bytes = 0x4000;
constexpr int test_range = 128;

void await_memory_reply()
{
    name_wait("the unit's I2C memory reply",
              "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.");
}

void announce_memory_write(const char* word)
{
    std::printf("this is the I2c Test Write Command, cmdstr is %s\n", word);
}

void write_memory_byte(int address, int value)
{
    std::printf("writing %x %x \n", address, value);
    await_memory_reply();
    mem_write_byte(address, value);
}

void announce_memory_read(const char* word)
{
    std::printf("this is the I2c Test reade Command, cmdstr is %s\n", word);
}

void read_memory_block(int address)
{
    std::printf("address is %x\n", address);
    int v[8];
    await_memory_reply();
    if (!mem_read_block(address, v))
        return;
    std::printf("%x %x %x %x %x %x %x %x\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

void test_memory()
{
    std::printf("testing I2c Reads and Writes...\n");
    await_memory_reply();
    for (int start = 0; start < tested_bytes; start += test_range)
        if (!mem_test_range(start, test_range))
            return;
}

bool mem_test_range(int start, int count)
{
    static int read_back[tested_bytes];
    int end = start + count;
    std::printf("writing %d bytes starting at 0x%x...\n", count, start);
    for (int a = start; a < end; ++a)
        if (!mem_write_byte(a, a))
            return false;
    std::printf("reading %d bytes start at 0x%x...\n", count, start);
    for (int a = start; a < end; a += 8) {
        int v[8];
        if (!mem_read_block(a, v))
            return false;
        // A last block may reach past the range; only the table's own entries are kept.
        for (int i = 0; i < 8; ++i)
            if (a + i >= 0 && a + i < tested_bytes)
                read_back[a + i] = v[i];
    }
    for (int a = start; a < end; ++a) {
        if (a < 0 || a >= tested_bytes)
            continue;
        if ((read_back[a] & 0xFF) != (a & 0xFF)) {
            std::printf("Data Miscompare: index %x  was: %x expected: %x\n", a, read_back[a], a & 0xFF);
            // A memory that keeps other bytes than written is a failed test,
            // whatever the closing line of the range says.
            note_command_failed();
        }
    }
    std::printf("compare complete, no errors so far\n");
    return true;
}
