// SPDX-License-Identifier: GPL-2.0-or-later
// What the system can tell about a serial port besides its bytes: advice
// after a failed open, the ports of the machine, the device behind a name and
// who else holds it. Defined with the port in port_posix.cpp and
// port_win32.cpp; nothing here reads or writes the port.
#pragma once

#include "serial/port.h"

#include <string>
#include <vector>

// ---- Advice after a failed open

/// One line telling the user what to do after the open of `path`, the device
/// path of the port `name` as the user typed it, failed with `code` (a
/// port_error_*): who holds a port in use, how to get access. POSIX names the
/// device path, whose owner and holders it looks up; Windows names the port
/// as typed (COM3, not \\.\COM3). Empty when there is nothing to add.
std::string port_open_advice(const char* name, const char* path, int code);

/// The serial ports found below `root` ("" for this machine), as the user
/// would name them. POSIX: the links in root/dev/serial/by-id (with the
/// device each names), the ttyUSB and ttyACM devices of root/sys/class/tty,
/// and its ttyS devices whose `type` is not 0 (0: no UART behind the node).
/// No port is opened to list it: an open raises DTR and RTS on whatever is
/// attached.
/// Windows: the COM devices the system knows; `root` is not used.
std::vector<std::string> port_list_serial_ports(const char* root);

// ---- The device behind the port

/// Why the last port_get_settings or port_set_settings on the port of `path`
/// failed, in words, for the line after "Error setting comm state": that no
/// UART answers at a serial node with no port behind it, or the system's own
/// words with their number. `root` is "" for this machine (a made-up tree in
/// tests).
std::string port_settings_failure(const char* path, const char* root);

/// "pid (name)" of each other process that has the device of `path` open,
/// joined by ", "; empty when none is known. This program's own process is
/// left out.
std::string port_other_holders(const char* path);

/// Which device `path` leads to now, to tell the unit's port from another
/// device that takes its name later, without opening it (an open raises DTR
/// and RTS on whatever is attached): for a USB adapter its serial number, or
/// without one its vendor and product ("USB serial A50285BI interface 00",
/// "USB 0403:6001 interface 00"); for any other device its device number
/// ("device 136:3"); empty when it leads to none. On Windows the port's name
/// is its identity. `root` as for port_settings_failure.
std::string port_identity(const char* path, const char* root);

/// True when `path` names the open port `h` itself (the same device, by
/// whatever node or link), so that a file the user names is never the unit's
/// own line. On Windows the port is open for this process alone and any other
/// open of it fails by itself: false.
bool port_is_named_by(port_handle h, const char* path);
