// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/formatted_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Formats into a stack buffer, then appends that to the string.
void appendf(std::string* text, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The count is the uncut length: 600 appends 511; a negative one, an error, appends nothing.
    if (n > 0)
        text->append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}
