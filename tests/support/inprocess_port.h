// SPDX-License-Identifier: GPL-2.0-or-later
// The unit's end of the line in process, behind the link's port table
// (serial/port.h): no pseudo-terminal and no thread. The line keeps a
// simulated clock, which the link's waits read: a stall period of seconds
// passes at once, and what a test measures in time is the time the program
// would have waited. What comes to the program is a script of bytes (the
// scripted peer) or the simulated unit (sim/marlisk_sim.h), run in process
// on the same clock; a read takes one byte at a time or all that has come.
#pragma once

#include "marlisk_sim.h"
#include "protocol/link.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>

struct inprocess_line {
    using clock_point = std::chrono::steady_clock::time_point;
    /// The line's clock, and the unit's. It starts well after zero, as a
    /// machine's steady clock does.
    clock_point now = clock_point{} + std::chrono::hours(1);
    /// Bytes to the program, each with when it is on the program's side.
    std::deque<std::pair<clock_point, std::uint8_t>> coming;
    /// The simulated unit behind the line, when one is (attach_unit).
    sim_unit* unit = nullptr;
    /// Everything the program wrote, in order.
    std::string written;
    /// The most bytes one read takes; 0: as many as were asked for.
    int lump = 0;
    /// The line is gone (a hang-up, a pulled cable): reads and writes fail
    /// once what had come is read, and an open fails until `back_at`.
    bool gone = false;
    clock_point back_at = clock_point::max();
    /// Opens fail (a reopen finds the device gone) while the line works on.
    bool opens_refused = false;
    /// Opens the program made (a reopen each), and how many failed.
    int opens = 0;
    int failed_opens = 0;
    int spun = 0;
    clock_point last_failed_open{};
    /// The script's answer to what the program wrote (all of it so far),
    /// called after each write; it may line_send.
    std::function<void(inprocess_line& line)> on_write;
    /// A read found nothing that could ever come: the program would wait
    /// for ever. The read fails instead, and this is set.
    bool stuck = false;
};

/// The link's port is the line's, named `name`, open. The line must outlive
/// the link's use of it.
void attach_line(unit_link& link, inprocess_line& line, const char* name = "sim0");

/// The simulated unit `u` (its options set) behind the line, started at the
/// line's clock.
void attach_unit(inprocess_line& line, sim_unit& u);

/// The script: `bytes` reach the program `after_ms` from the line's now.
void line_send(inprocess_line& line, const std::string& bytes, int after_ms = 0);

/// The line goes, and (back_after_ms >= 0) comes back that long after.
void line_hang_up(inprocess_line& line, int back_after_ms = -1);

/// Seconds on the line's clock since `since`.
double line_seconds(const inprocess_line& line, inprocess_line::clock_point since);
