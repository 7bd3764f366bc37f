// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as a HEX file. The loader either refuses the file, or every data
// byte of the file is in its place and every page holding one is marked.
#include "image/hex_loader.h"

#include <cstdio>
#include <cstring>
#include <string>

static int digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// What an accepted file holds, read a second way: the file is known valid here.
static void reference_load(const std::string& text, std::uint16_t* image, unsigned char* pages)
{
    std::uint32_t base = 0;
    bool end_seen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) == 0xFF)
            return;
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.back()))
            line.pop_back();
        // A DOS end-of-file mark closing the last line is no part of it.
        bool last = end >= text.size() || text.find_first_not_of(" \t\r\n", end) == std::string::npos;
        if (last && line.size() > 1 && line.back() == 0x1A) {
            line.pop_back();
            while (!line.empty() && blank(line.back()))
                line.pop_back();
        }
        // After the end-of-file record, a line that is no record is ignored.
        if (line.empty() || (end_seen && line[0] != ':'))
            continue;
        auto byte = [&](size_t k) { return digit(line[1 + 2 * k]) * 16 + digit(line[2 + 2 * k]); };
        int count = byte(0), type = byte(3);
        std::uint32_t at = base + static_cast<std::uint32_t>(byte(1) * 256 + byte(2));
        if (type == 0) {
            for (int i = 0; i < count; ++i) {
                image[at + i] = static_cast<std::uint16_t>(byte(4 + i));
                if (at + i < 0x8000)
                    pages[(at + i) / 64] = 1;
            }
            if (count == 0 && at < 0x8000)
                pages[at / 64] = 1;
        } else if (type == 1) {
            end_seen = true;
        } else if (type == 2 || type == 4) {
            base = static_cast<std::uint32_t>(byte(4) * 256 + byte(5)) << (type == 4 ? 16 : 4);
        }
    }
}

static firmware_image loaded;
static std::uint16_t ref_image[65536];
static unsigned char ref_pages[page_count];

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!load_hex_text(loaded, "fuzz.hex", text.data(), text.size()))
        return 0;
    std::memset(ref_image, 0, sizeof ref_image);
    std::memset(ref_pages, 0, sizeof ref_pages);
    reference_load(text, ref_image, ref_pages);
    if (std::memcmp(ref_image, loaded.hex_image, sizeof ref_image) != 0 ||
        std::memcmp(ref_pages, loaded.page_used, sizeof ref_pages) != 0)
        __builtin_trap();
    for (auto e : loaded.hex_image)
        if (e > 0xFF)
            __builtin_trap();
    return 0;
}
