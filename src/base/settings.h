// SPDX-License-Identifier: GPL-2.0-or-later
// What the user set for the run, read once at start-up (console/main.cpp)
// and passed down to the layers that use it.
#pragma once

#include <string>

/// The defaults of the settings below, which the link and its port start with
/// too, before the settings are applied to them.
constexpr int default_stall_seconds = 10;
constexpr int default_reopen_spacing_ms = 1000;

/// The run's settings: the command line and the environment.
struct settings {
    /// "-v": pages are only read back and compared, never written.
    bool verify_only = false;
    /// "-ee": the EEPROM pages are written as well as the code pages.
    bool eeprom_flag = false;
    /// TORVANEL_STALL_SECONDS: seconds of silence before a wait's notice;
    /// 0 turns the notices off.
    int stall_seconds = default_stall_seconds;
    /// Least time between two reopens of a port whose reads yield nothing, in
    /// milliseconds. A fuzz run, which loses its port at every input, sets 0.
    int reopen_spacing_ms = default_reopen_spacing_ms;
    /// Which file the HEX file named on the command line is (file_identity),
    /// so that no document is written over it; empty when it cannot be told.
    std::string firmware_identity;
};
