// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/i2c_memory.h"

#include "protocol/frames.h"
#include "protocol/port_wait.h"

#include <cstdio>

// Carries out the console's commands that write a byte, read eight bytes or test a stretch of the
// unit's I2C memory. Each names the reply it waits for, then sends its exchanges over the link one
// after another and hands the first outcome other than done back to its caller. The test works
// range by range: it writes a pattern, reads it back in blocks of eight and compares, with one
// count of differing bytes carried through the ranges by pointer.
constexpr int tested_bytes = 0x4000;
// The tested bytes divide into 128 such ranges of 16 blocks each, so no read passes a range's end.
constexpr int test_range = 128;

void await_memory_reply(unit_link& link)
{
    name_wait(link, exchange_of(exchange_kind::mem_read).awaited,
              "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.");
}

void announce_memory_write(const char* word)
{
    std::printf("this is the I2c Test Write Command, cmdstr is %s\n", word);
}

outcome write_memory_byte(unit_link& link, int address, int value)
{
    std::printf("writing %x %x \n", address, value);
    await_memory_reply(link);
    return mem_write_byte(link, address, value);
}

void announce_memory_read(const char* word)
{
    std::printf("this is the I2c Test reade Command, cmdstr is %s\n", word);
}

// A memory byte as the program has always printed it: sign-extended.
static int widened(unsigned char b)
{
    return static_cast<signed char>(b);
}

outcome read_memory_block(unit_link& link, int address)
{
    std::printf("address is %x\n", address);
    unsigned char b[8];
    await_memory_reply(link);
    if (outcome o = mem_read_block(link, address, b); o != outcome::done)
        return o;
    std::printf("%x %x %x %x %x %x %x %x\n", widened(b[0]), widened(b[1]), widened(b[2]), widened(b[3]), widened(b[4]),
                widened(b[5]), widened(b[6]), widened(b[7]));
    return outcome::done;
}

outcome test_memory(unit_link& link)
{
    std::printf("testing I2c Reads and Writes...\n");
    await_memory_reply(link);
    int differing = 0;
    // A failed exchange ends the test without the verdict line; differing bytes only raise the
    // count, and the next range follows.
    for (int start = 0; start < tested_bytes; start += test_range)
        if (outcome o = mem_test_range(link, start, test_range, &differing); o != outcome::done)
            return o;
    std::printf("T: %d bytes written and read back, %d differ%s\n", tested_bytes, differing,
                differing == 0 ? "" : ": the memory does not keep what is written");
    // A memory that keeps other bytes than written is a failed test, whatever
    // the closing line of each range says.
    return differing ? outcome::refused : outcome::done;
}

outcome mem_test_range(unit_link& link, int start, int count, int* differing)
{
    // Entries keep their values between calls, but those compared have just been read, since a
    // failed exchange returns first.
    static int read_back[tested_bytes];
    int end = start + count;
    std::printf("writing %d bytes starting at 0x%x...\n", count, start);
    for (int a = start; a < end; ++a)
        if (outcome o = mem_write_byte(link, a, a); o != outcome::done)
            return o;
    std::printf("reading %d bytes start at 0x%x...\n", count, start);
    for (int a = start; a < end; a += 8) {
        unsigned char b[8];
        if (outcome o = mem_read_block(link, a, b); o != outcome::done)
            return o;
        // A last block may reach past the range; only the table's own entries are kept.
        for (int i = 0; i < 8; ++i)
            if (a + i >= 0 && a + i < tested_bytes)
                read_back[a + i] = widened(b[i]);
    }
    for (int a = start; a < end; ++a) {
        if (a < 0 || a >= tested_bytes)
            continue;
        // Both sides are cut to 8 bits: for address 0x1280 the table holds -128, which masks to
        // 0x80 and matches. Unmasked, pattern bytes from 0x80 up would be reported as differing.
        if ((read_back[a] & 0xFF) != (a & 0xFF)) {
            std::printf("Data Miscompare: index %x  was: %x expected: %x\n", a, read_back[a], a & 0xFF);
            ++*differing;
        }
    }
    std::printf("compare complete, no errors so far\n");
    return outcome::done;
}
