// SPDX-License-Identifier: GPL-2.0-or-later
// What the user set for the run, read once at start-up (console/main.cpp)
// and passed down to the layers that use it.
#pragma once

/// The run's settings: the command line's switch and the environment.
struct settings {
    /// "-v": pages are only read back and compared, never written.
    bool verify_only = false;
    /// "-ee": the EEPROM pages are written as well as the code pages.
    bool eeprom_flag = false;
    /// TORVANEL_STALL_SECONDS: seconds of silence before a wait's notice;
    /// 0 turns the notices off.
    int stall_seconds = 10;
    /// Least time between two reopens of a port whose reads yield nothing, in
    /// milliseconds. A fuzz run, which loses its port at every input, sets 0.
    int reopen_spacing_ms = 1000;
};
