// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/hex_digits.h"

// Takes the digit's offset within its range, so 'b' gives 1 + 10 = 11.
int hex_nibble(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
