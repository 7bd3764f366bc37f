// SPDX-License-Identifier: GPL-2.0-or-later
// The I2C memory commands (I, J, T), through the real binary on the simulated unit.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST_F(service_fixture, WriteAndReadMemory)
{
    std::string memory(sim_i2c_size, '\0');
    // Values on both sides of the sign bit: the expected text shows 0x7f as 7f, but 0x80 as
    // ffffff80 and 0xff as ffffffff, sign-extended. The 0x00 must show as 0 and not cut the line
    // short. Eight bytes fill exactly one J reply.
    const unsigned char block[] = {0x01, 0x80, 0x7f, 0xff, 0x00, 0x10, 0x20, 0x30};
    std::memcpy(&memory[0x2000], block, 8);
    write_text_file(dir.file("i2c.bin"), memory);
    sim_options o;
    o.i2c_file = dir.file("i2c.bin");
    // At the line's own pace each reply's bytes come one by one: a reply
    // byte left unread is still on its way when the next frame goes out.
    o.baud = 9600;
    start(o);
    // 10 + 79 = 89 digits. The refusal quotes only the first 40, here 1234567890 and thirty 7s,
    // followed by three dots.
    const std::string digits89 = "1234567890" + std::string(79, '7');
    // One character longer than digits89 and yet accepted as 2a: the value decides, not the length
    // typed.
    const std::string zeros90 = std::string(88, '0') + "2a";
    struct row {
        const char* what;
        std::string input;
        std::string out;
        // As the simulation logs them: the letter, then four hex digits of address and, for I, two
        // of data. "I 00105a" is 5a written to address 0010.
        std::vector<std::string> frames;
        // Rows that leave this out expect the program to end with 0.
        int status = 0;
    } rows[] = {
        {"I with its operands on the same line",
         "I bcde ff",
         "this is the I2c Test Write Command, cmdstr is I\nwriting bcde ff \n" + prompt + "\n",
         {"I bcdeff"}},
        // The frames carry 16 address bits and 8 data bits: more would reach the unit cut.
        {"an I address above FFFF is refused",
         "I 12345 1",
         "this is the I2c Test Write Command, cmdstr is I\nI: the address '12345' is above FFFF, the highest the unit "
         "takes; nothing sent\n" +
             prompt + "\n",
         {},
         1},
        {"an I value above FF is refused",
         "I 10 1ff",
         "this is the I2c Test Write Command, cmdstr is I\nI: the value '1ff' is above FF, the highest the unit takes; "
         "nothing sent\n" +
             prompt + "\n",
         {},
         1},
        {"the highest address and value, with leading zeros",
         "I 000ffff 0ff J 0000000001",
         "this is the I2c Test Write Command, cmdstr is I\nwriting ffff ff \n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\naddress is 1\n0 0 0 0 0 0 0 0\n" + prompt + "\n",
         {"I ffffff", "J 0001"}},
        {"J with its address on a later line",
         "Jx\n\n2000",
         "this is the I2c Test reade Command, cmdstr is Jx\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" +
             prompt + "\n",
         {"J 2000"}},
        {"CR LF line ends, as a file written on Windows has them",
         "J 2000\r\n",
         "this is the I2c Test reade Command, cmdstr is J\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" +
             prompt + "\n",
         {"J 2000"}},
        {"J reads back what I wrote",
         "I 10 5a J 10",
         "this is the I2c Test Write Command, cmdstr is I\nwriting 10 5a \n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\naddress is 10\n5a 0 0 0 0 0 0 0\n" + prompt + "\n",
         {"I 00105a", "J 0010"}},
        {"an operand that is no number: consumed, nothing sent",
         "J 0x1g I 12 zz B",
         "this is the I2c Test reade Command, cmdstr is J\nJ: '0x1g' is no hexadecimal number; nothing sent\n" +
             prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: 'zz' is no hexadecimal number; nothing sent\n" +
             prompt,
         {}},
        {"a signed operand is refused",
         "J -1 I +10 5 B",
         "this is the I2c Test reade Command, cmdstr is J\nJ: '-1' is no hexadecimal number; nothing sent\n" + prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: '+10' is no hexadecimal number; nothing sent\n" +
             prompt,
         {}},
        // Cut into pieces, the digits after the 79th ran as a command of their own.
        {"an operand of 89 digits is refused whole",
         "J " + digits89 + "\nI 1 " + digits89,
         "this is the I2c Test reade Command, cmdstr is J\nJ: the address '" + digits89.substr(0, 40) +
             "...' is above FFFF, the highest the unit takes; nothing sent\n" + prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: the value '" + digits89.substr(0, 40) +
             "...' is above FF, the highest the unit takes; nothing sent\n" + prompt + "\n",
         {},
         1},
        {"nine significant digits are above the limit as typed, leading zeros and 0x are taken",
         "J 100000000 J " + zeros90 + " J 0xffffffff J 0X1f",
         "this is the I2c Test reade Command, cmdstr is J\nJ: the address '100000000' is above FFFF, the highest the "
         "unit takes; nothing sent\n" +
             prompt + "this is the I2c Test reade Command, cmdstr is J\naddress is 2a\n0 0 0 0 0 0 0 0\n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\nJ: the address '0xffffffff' is above FFFF, the highest "
             "the unit takes; nothing sent\n" +
             prompt + "this is the I2c Test reade Command, cmdstr is J\naddress is 1f\n0 0 0 0 0 0 0 0\n" + prompt +
             "\n",
         {"J 002a", "J 001f"},
         1},
        {"a command word of 120 characters runs once",
         "J" + std::string(119, 'j') + " 2000",
         "this is the I2c Test reade Command, cmdstr is J" + std::string(119, 'j') +
             "\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" + prompt + "\n",
         {"J 2000"}},
        {"the input ends before the operands",
         "I 10",
         "this is the I2c Test Write Command, cmdstr is I\nI: the input ends before its operand; nothing sent\n" +
             prompt + "\n",
         {},
         1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = sim.unit.frames.size();
        // A final B in the input marks the rows that go on to the B command; their run is given
        // the text "now apply power" as well.
        std::string out = run(r.input, r.input.back() == 'B' ? "now apply power" : "", r.status);
        // Drops what B itself prints, so that r.out needs to hold only the text before it. If the
        // marker is missing, find gives npos, the whole output stays and the comparison fails.
        if (r.input.back() == 'B')
            out = out.substr(0, out.find("\n--> Good"));
        EXPECT_EQ(out, r.out);
        // Only the frames logged since this row began. For a refused operand the list must be
        // empty, which proves that nothing was sent.
        std::vector<std::string> sent(sim.unit.frames.begin() + static_cast<long>(before), sim.unit.frames.end());
        EXPECT_EQ(sent, r.frames);
    }
}

std::string memory_test_output(int bad_address, const std::string& bad_line)
{
    std::string out = "testing I2c Reads and Writes...\n";
    char line[120];
    for (int start = 0; start < 0x4000; start += 128) {
        std::snprintf(line, sizeof line, "writing 128 bytes starting at 0x%x...\nreading 128 bytes start at 0x%x...\n",
                      start, start);
        out += line;
        if (bad_address >= start && bad_address < start + 128)
            out += bad_line;
        out += "compare complete, no errors so far\n";
    }
    // Then the verdict.
    return out + "T: 16384 bytes written and read back, " +
           (bad_address < 0 ? "0 differ\n" : "1 differ: the memory does not keep what is written\n") + prompt + "\n";
}

TEST_F(service_fixture, MemoryTest)
{
    start();
    EXPECT_EQ(run("T"), memory_test_output(-1, ""));
    sim.stop();
    int writes = 0, reads = 0;
    for (const auto& f : sim.frames()) {
        writes += f[0] == 'I';
        reads += f[0] == 'J';
    }
    EXPECT_EQ(writes, 16384);
    // One J frame for every eight bytes: 16384 / 8.
    EXPECT_EQ(reads, 2048);
    // Each address holds its own low byte, so 0x105 holds 05 and the pattern repeats every 256
    // bytes. ASSERT stops at the first difference instead of reporting thousands.
    for (int a = 0; a < 0x4000; ++a)
        ASSERT_EQ(sim.unit.i2c[a], a & 0xFF) << "the pattern is left in memory; address " << a;
}

TEST_F(service_fixture, MemoryTestReportsTheOneBadByte)
{
    sim_options o;
    o.corrupt_i2c = 0x105;
    start(o);
    // The lines stay as they are; the miscompare makes T a failed command.
    EXPECT_EQ(run("T", "", 1), memory_test_output(0x105, "Data Miscompare: index 105  was: ffffff85 expected: 5\n"));
    sim.stop();
    std::vector<std::string> frames = sim.frames();
    // The same total as a run without errors, so the miscompare at 0x105 cut neither the writes
    // nor the reads short.
    EXPECT_EQ(frames.size(), 16384u + 2048u) << "the test runs to its end";
}

}  // namespace
