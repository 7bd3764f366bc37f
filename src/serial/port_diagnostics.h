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

/// What the last port_open found of the receive trigger when it stays higher
/// than the lowest and slows every exchange: one line, what it costs and how
/// to let this program lower it. Empty when it was lowered, is the lowest
/// already, or there is none (a pseudo-terminal, a USB adapter, Windows).
std::string port_receive_trigger_notice();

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

/// The line that says there is no serial port at all.
constexpr char no_serial_ports_line[] = "No serial adapter was found on this machine: is it plugged in?";

/// The same ports, one line each, for torvanel --list-ports. POSIX: the
/// device, its stable name in /dev/serial/by-id, the USB maker and product
/// and their IDs, its driver, and the processes that hold it now
/// ("/dev/ttyUSB0 (/dev/serial/by-id/usb-FTDI_...): FTDI FT232R USB UART,
/// USB 0403:6001, driver ftdi_sio, open in no other process"). Windows: each
/// COM name that QueryDosDeviceW lists, with the device it maps to ("COM3:
/// \Device\VCP0"); friendly names would need SetupAPI, an import this
/// program does without. Nothing is opened. `root` as above.
std::vector<std::string> port_describe_serial_ports(const char* root);

/// For a port `name` that is a path relative to the current folder (POSIX:
/// it holds a '/' but does not begin with one), the words that say so, for
/// the line that names the path tried after a failed open:
/// ", taken relative to the current folder /home/ann; ...". Else "".
std::string port_relative_path_note(const char* name);

// ---- The device behind the port

/// Why the last port_get_settings or port_set_settings on the port of `path`
/// failed, in words, for the line after "Error setting comm state": that no
/// UART answers at a serial node with no port behind it, or the system's own
/// words with their number. `root` is "" for this machine (a made-up tree in
/// tests).
std::string port_settings_failure(const char* path, const char* root);

/// "pid (name)" of each other process that has the device of `path` open,
/// joined by ", "; empty when none is known. This program's own process is
/// left out, and for a pseudo-terminal the process that holds its master:
/// the far end of the line (a simulated unit), not another reader.
std::string port_other_holders(const char* path);

/// Which device `path` leads to now, to tell the unit's port from another
/// device that takes its name later, without opening it (an open raises DTR
/// and RTS on whatever is attached): for a USB adapter its serial number, or
/// without one its vendor and product ("USB serial A50285BI interface 00",
/// "USB 0403:6001 interface 00"); for any other device its device number
/// ("device 136:3"); empty when it leads to none. On Windows the device the
/// port's name leads to (QueryDosDeviceW: \Device\VCP0). `root` as for port_settings_failure.
std::string port_identity(const char* path, const char* root);

/// One line for before a command of many short exchanges (T, +), said the
/// first time only: on Windows, when the port `path` (`name` as typed) is an
/// FTDI adapter, whose latency timer this program cannot set there, what its
/// default costs and where to set it. Empty otherwise, and on POSIX, where
/// the open sets the timer.
std::string port_latency_notice(const char* path, const char* name);

/// True when `path` names the open port `h` itself (the same device, by
/// whatever node or link), so that a file the user names is never the unit's
/// own line. On Windows the port is open for this process alone and any other
/// open of it fails by itself: false.
bool port_is_named_by(port_handle h, const char* path);
