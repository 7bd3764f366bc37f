// SPDX-License-Identifier: GPL-2.0-or-later
// The one serial port that links the program to the unit: opened at start-up,
// closed and reopened when its reads yield nothing, and never taken over by
// another device that comes to bear its name. (Terms: src/glossary.md.)
#pragma once

#include "base/settings.h"
#include "serial/port.h"

#include <chrono>
#include <string>

/// Longest port name taken.
constexpr int max_port_name = 255;

/// The unit's line speed; it takes 8 data bits, no parity and 1 stop bit.
constexpr unsigned unit_baud_rate = 9600;

/// The port's state, a member of the link (protocol/link.h).
struct com_port {
    /// Where the port's reads, writes and clock go: the platform's port, or
    /// an in-process end that a test attaches (attach_port).
    const port_ops* ops = &os_port_ops;
    port_handle com_handle = port_invalid_handle;
    /// Counts every change of com_handle (an open, a reopen, a close): what
    /// was read through one open tells nothing of where the next one starts.
    unsigned generation = 0;
    /// The device path: the platform's prefix ("\\\\.\\" or "/dev/"), the name, a NUL.
    char port_path[max_port_name + 8] = "";
    /// The port name as given on the command line, as messages name the port.
    char port_name[max_port_name + 1] = "";
    /// Which device the first open found (port_identity); a reopen takes no other.
    std::string unit_identity;
    /// An outage: whether the port is out, and the failed reopen's messages
    /// as last told, so that each is told once.
    bool port_out = false;
    std::string outage_told;
    /// Least time between two paced reopens, and when the last one was.
    int reopen_spacing_ms = default_reopen_spacing_ms;
    std::chrono::steady_clock::time_point last_reopen{};
};

/// Builds port_path from the name, opens and configures the port
/// (unit_baud_rate 8N1, raw, XON/XOFF off) and raises DTR. On failure prints its messages and
/// returns false, the last line naming what the user can do. Settings the
/// platform refuses get the line "Error setting comm state"; read back, when
/// the port holds what the unit needs all the same the open succeeds, else
/// (or when they cannot be read) the next line says why and the open fails.
/// Remembers which device the port is (port_identity). Input that waits on
/// the port from before is dropped. From here on an interrupt or the end of
/// the program closes the port.
bool open_com_port(com_port& port, const char* name);

/// Before a command of many short exchanges (T, +): where this program
/// cannot set the adapter's latency timer (an FTDI adapter on Windows), one
/// line, once a run, on what its default costs and where to set it.
void tell_latency_timer(const com_port& port);

/// Closes the port and opens port_path again with the same line settings, the
/// XON/XOFF switches left as found. A failed open, or a device that is not
/// the one the first open found (closed again at once), leaves com_handle
/// invalid and is reported by message only: once for an outage, again only
/// when the failure changes, and one line when the port is back.
void reopen_com_port(com_port& port);

/// reopen_com_port, `paced`: when the last read yielded nothing or the port
/// is not open. A lost cable yields nothing at once, every time: reopening at
/// that pace would spin a core and fill the console with the reopen's
/// messages, so a paced reopen waits until reopen_spacing_ms have passed
/// since the last one.
void reopen_port(com_port& port, bool paced);

/// Closes the port if it is open and marks com_handle invalid.
void close_com_port(com_port& port);

/// Takes `h`, opened through `ops` (an end other than the platform's: the
/// tests' in-process unit), as the open port named `name`, its line as the
/// unit needs it; a reopen opens `path` through `ops`. Neither an interrupt
/// nor the end of the program closes it: its owner does.
void attach_port(com_port& port, const port_ops* ops, port_handle h, const char* name, const char* path);

/// The port's clock: what the waits measure by.
inline std::chrono::steady_clock::time_point port_now(const com_port& port)
{
    return port.ops->now();
}
