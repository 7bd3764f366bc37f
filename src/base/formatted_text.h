// SPDX-License-Identifier: GPL-2.0-or-later
// Documents built as text: printf's formatting, appended to a string.
#pragma once

#include <string>

/// Appends the printf-formatted text to `text`; what is longer than 511
/// characters is cut there (a document's line is far shorter).
[[gnu::format(printf, 2, 3)]] void appendf(std::string* text, const char* format, ...);
