// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes repeat(unsigned char b, int n)
{
    return bytes(static_cast<size_t>(n), b);
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Frames, BytesOnTheWire)
{
    bytes ff = repeat(0xFF, 64);
    bytes ramp;
    for (int i = 0; i < 64; ++i)
        ramp.push_back(static_cast<unsigned char>(i));  // sums to 0x7E0
    unsigned char out[80];
    // The elements of a braced list are built in order, so each frame is
    // copied out of `out` before the next is built into it.
    auto take = [&](int n) { return bytes(out, out + n); };
    struct row {
        const char* what;
        bytes got, expected;
    } rows[] = {
        {"W for page 3, all FF", take(build_code_page(out, 0x60, ff.data())), cat({{0x57, 0x60, 0x00}, ff, {0x20}})},
        {"R for page 111", take(build_page_read(out, 0xDE0)), {0x52, 0xE0, 0x0D, 0xED}},
        {"R at word 0", take(build_page_read(out, 0x00)), {0x52, 0x00, 0x00, 0x00}},
        {"R at word 0x20", take(build_page_read(out, 0x20)), {0x52, 0x20, 0x00, 0x20}},
        {"R: bits 12 and up are not sent", take(build_page_read(out, 0x1DE0)), {0x52, 0xE0, 0x0D, 0xED}},
        {"W: word address bits 8-11 in byte 2", take(build_code_page(out, 0xABC, ramp.data())),
         cat({{0x57, 0xBC, 0x0A}, ramp, {(0xBC + 0x0A + 0x7E0) & 0xFF}})},
        {"X for page 264", take(build_eeprom_page(out, 264 * 32, ramp.data())),
         cat({{0x58, 0x00, 0x00}, ramp, {0xE0}})},
        {"X for page 265", take(build_eeprom_page(out, 265 * 32, ff.data())), cat({{0x58, 0x20, 0x00}, ff, {0xE0}})},
        {"X for page 266", take(build_eeprom_page(out, 266 * 32, ff.data())), cat({{0x58, 0x40, 0x00}, ff, {0x00}})},
        {"X for page 267", take(build_eeprom_page(out, 267 * 32, ff.data())), cat({{0x58, 0x60, 0x00}, ff, {0x20}})},
        {"I 123 1ab", take(build_mem_write(out, 0x123, 0x1AB)), {0x49, 0x01, 0x23, 0xAB}},
        {"I abcde 1ff: the low 16 bits of the address",
         take(build_mem_write(out, 0xABCDE, 0x1FF)),
         {0x49, 0xBC, 0xDE, 0xFF}},
        {"J abcde", take(build_mem_read(out, 0xABCDE)), {0x4A, 0xBC, 0xDE}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.got, r.expected);
    }
}

// The exchanges run on any link: here its port is one end of a socket pair,
// in this process, with the test as the unit at the other end. The bytes the
// unit sends come as they are, not widened, and a reply cut short is lost.
TEST(Frames, ExchangesOnALinkWithoutAPort)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    unit_link unit_side;
    unit_side.port.com_handle = ends[0];
    unit_side.stall_seconds = 0;
    auto to_unit = [&](const bytes& b) { ASSERT_EQ(::write(ends[1], b.data(), b.size()), ssize_t(b.size())); };
    auto from_program = [&](size_t n) {
        bytes b(n);
        size_t got = 0;
        while (got<n&& ::read(ends[1], b.data() + got, n - got)> 0)
            got = n;
        return b;
    };
    std::thread unit([&] {
        EXPECT_EQ(from_program(3), (bytes{'J', 0x01, 0x20}));
        to_unit({0x00, 0x80, 0x7F, 0xFF, '$', 'K', 0x10, 0x20, 'x', 'y'});
        EXPECT_EQ(from_program(4), (bytes{'I', 0x01, 0x28, 0xAB}));
        to_unit({'o', 'k'});
        EXPECT_EQ(from_program(3), (bytes{'J', 0x00, 0x08}));
        to_unit({0x01, 0x02, 0x03});  // and the unit is gone
        shutdown(ends[1], SHUT_WR);
    });
    testing::internal::CaptureStdout();
    unsigned char block[8] = {};
    EXPECT_EQ(mem_read_block(unit_side, 0x120, block), outcome::done);
    EXPECT_EQ(bytes(block, block + 8), (bytes{0x00, 0x80, 0x7F, 0xFF, '$', 'K', 0x10, 0x20}));
    EXPECT_EQ(mem_write_byte(unit_side, 0x128, 0x1AB), outcome::done);
    EXPECT_EQ(mem_read_block(unit_side, 0x08, block), outcome::reply_lost);
    unit.join();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("reply for I2C memory at 8 from"), std::string::npos);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
