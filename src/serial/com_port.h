// SPDX-License-Identifier: GPL-2.0-or-later
// The one serial port that links the program to the unit: opened at start-up,
// closed and reopened by the receive routines.
#pragma once

#include "serial/port.h"

/// Longest port name taken.
constexpr int max_port_name = 255;

/// The device path: the platform's prefix ("\\\\.\\" or "/dev/"), the name, a NUL.
extern char port_path[max_port_name + 8];
/// The port name as given on the command line, as messages name the port.
extern char port_name[max_port_name + 1];
extern port_handle com_handle;

/// Builds port_path from the name, opens and configures the port (9600 8N1,
/// raw, XON/XOFF off) and raises DTR. On failure prints its messages and
/// returns false, the last line naming what the user can do. Settings the
/// platform refuses get the line "Error setting comm state"; read back, when
/// the port holds what the unit needs all the same the open succeeds, else
/// (or when they cannot be read) the next line says why and the open fails.
/// Remembers which device the port is (port_identity). Input that waits on
/// the port from before is dropped.
bool open_com_port(const char* name);

/// Closes the port and opens port_path again with the same line settings, the
/// XON/XOFF switches left as found. A failed open, or a device that is not
/// the one the first open found (closed again at once), leaves com_handle
/// invalid and is reported by message only: once for an outage, again only
/// when the failure changes, and one line when the port is back.
void reopen_com_port();

/// Closes the port if it is open and marks com_handle invalid.
void close_com_port();
