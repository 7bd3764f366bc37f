// SPDX-License-Identifier: GPL-2.0-or-later
#include "update/model_names.h"

#include <cstdio>

// Turns a hardware model number into a radio description with a fixed switch, printed straight to
// standard output.
void print_model_name(int model)
{
    switch (model) {
    case 0: std::printf(" (70-centimeter non amplified cc1050)\n"); break;
    case 1: std::printf(" (70-centimeter amplified cc1050)\n"); break;
    case 8: std::printf(" (2-meter non amplified adf7012)\n"); break;
    case 9: std::printf(" (2-meter amplified adf7012)\n"); break;
    case 10: std::printf(" (70-centimeter non amplified adf7012)\n"); break;
    case 11: std::printf(" (70-centimeter amplified adf7012)\n"); break;
    // A digit such as 2 or 12 prints nothing, not even the newline that ends the caller's line.
    default: break;
    }
}
