// SPDX-License-Identifier: GPL-2.0-or-later
#include "update/frames.h"

#include <gtest/gtest.h>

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

}  // namespace
