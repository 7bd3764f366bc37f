// SPDX-License-Identifier: GPL-2.0-or-later
// Between the simulated unit's logic (marlisk_sim.cpp, the same on every
// platform) and the pseudo-terminal it serves on (sim_pty_posix.cpp; on
// Windows sim_pty_win32.cpp, where the unit runs in process only).
#pragma once

#include "marlisk_sim.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using sim_clock = std::chrono::steady_clock;

/// Makes the pseudo-terminal, its slave raw, and the wake pipe; false with
/// a message.
bool sim_pty_open(sim_unit& u, std::string& error);

/// Writes to the master, which is non-blocking: a reply waits until the
/// program makes room for it, while chatter nobody reads (`may_drop`) is
/// dropped, as a UART would overrun. False when the master is gone.
bool sim_pty_write(sim_unit& u, const void* p, size_t n, bool may_drop);

/// Reads, without waiting, what the host has sent: the count, 0 for none.
int sim_pty_read(sim_unit& u, std::uint8_t* buf, size_t n);

/// The unit hangs up: the master closes, unanswered.
void sim_pty_hang_up(sim_unit& u);

/// The thread sleeps for `d`; sim_pty_wait_until waits until `t`, to the
/// microsecond.
void sim_pty_sleep(std::chrono::milliseconds d);
void sim_pty_wait_until(sim_clock::time_point t);

/// The serve loop's turns, for the loop that polls the pseudo-terminal.
enum class sim_turn { ended, again, wait };
void sim_start_run(sim_unit& u, sim_clock::time_point start);
sim_turn sim_serve_turn(sim_unit& u, sim_clock::time_point* next);
void sim_receive_byte(sim_unit& u, std::uint8_t c, sim_clock::time_point arrived);
