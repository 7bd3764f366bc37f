// SPDX-License-Identifier: GPL-2.0-or-later
// On Windows the simulated unit has no pseudo-terminal: it runs in process
// only (sim_begin_in_process), for the exchange tests, and nothing here is
// reached but the flags.
#include "sim_pty.h"

bool sim_pty_open(sim_unit&, std::string& error)
{
    error = "no pseudo-terminal on Windows: the simulated unit runs in process only";
    return false;
}

bool sim_pty_write(sim_unit&, const void*, size_t, bool)
{
    return false;
}

int sim_pty_read(sim_unit&, std::uint8_t*, size_t)
{
    return 0;
}

void sim_pty_hang_up(sim_unit& u)
{
    u.hung_up = true;
}

void sim_pty_sleep(std::chrono::milliseconds)
{
}

void sim_pty_wait_until(sim_clock::time_point)
{
}

void sim_stop(sim_unit& u)
{
    u.stop_requested = true;
}

void sim_power_on(sim_unit& u)
{
    u.power_requested = true;
}

void sim_serve(sim_unit&)
{
}

void sim_close(sim_unit&)
{
}
