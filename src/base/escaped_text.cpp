// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/escaped_text.h"

#include <cstdio>
#include <cstring>

std::string escaped_text(const char* bytes, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, as a negative char 0x9B would print as ffffff9b and be cut to \xff.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c >= 0x20 && c <= 0x7E) || c == '\n') {
            out += static_cast<char>(c);
            continue;
        }
        // Exactly a backslash, x, two digits and the NUL.
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
    }
    return out;
}

std::string escaped_text(const char* text)
{
    // Stops at the first NUL, so \x00 comes only from the counted form.
    return escaped_text(text, std::strlen(text));
}
