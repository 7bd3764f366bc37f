#include "service/i2c_memory.h"

#include "console/command_loop.h"
#include "serial/buffers.h"
#include "serial/port_wait.h"
#include "update/frames.h"

#include <cstdio>

constexpr int tested_bytes = 0x4000;
constexpr int test_range = 128;

void await_memory_reply()
{
    await_unit("the unit's I2C memory reply",
               "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.");
}

void write_memory_byte()
{
    std::printf("this is the I2c Test Write Command, cmdstr is %s\n", cmdstr);
    int address = 0;
    int value = 0;
    bool address_ok = read_hex_operand("I", &address);
    bool value_ok = read_hex_operand("I", &value);
    if (!address_ok || !value_ok)
        return;
    std::printf("writing %x %x \n", address, value);
    await_memory_reply();
    mem_write_byte(address, value);
}

void read_memory_block()
{
    std::printf("this is the I2c Test reade Command, cmdstr is %s\n", cmdstr);
    int address = 0;
    if (!read_hex_operand("J", &address))
        return;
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
        if ((read_back[a] & 0xFF) != (a & 0xFF))
            std::printf("Data Miscompare: index %x  was: %x expected: %x\n", a, read_back[a], a & 0xFF);
    }
    std::printf("compare complete, no errors so far\n");
    return true;
}
