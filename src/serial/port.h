// SPDX-License-Identifier: GPL-2.0-or-later
// The operating system's serial port: a handful of free functions, defined
// once for POSIX (port_posix.cpp) and once for Win32 (port_win32.cpp). CMake
// compiles the one for the target; nothing above this header knows which.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

/// The platform's handle of an open port; port_invalid_handle when not open.
using port_handle = std::intptr_t;
extern const port_handle port_invalid_handle;

/// Error codes of a failed open, on the Windows scale; each picks a message.
constexpr int port_error_file_not_found = 2;
constexpr int port_error_too_many_open_files = 4;
constexpr int port_error_access_denied = 5;
constexpr int port_error_sharing_violation = 32;
constexpr int port_error_other = -1;

/// The line settings the program reads and sets. `native` carries the
/// platform's whole settings record as read, so that every field the program
/// does not name is written back as the platform reported it.
struct line_settings {
    unsigned baud_rate;
    int data_bits;
    bool parity;    // false: no parity
    int stop_bits;  // 1 or 2
    bool xon_xoff_output;
    bool xon_xoff_input;
    bool raw;  // as read: every byte passes as it is (no echo, no translation, no dropped bytes)
    /// As read: the handshake settings that can hold every write back, drop
    /// what comes or fail the calls after a line error, in words ("CTS flow
    /// control, abort on errors"); "" when none.
    char holds_back[120];
    alignas(8) unsigned char native[128];
};

/// The device path of a port name: on Windows "\\\\.\\" and the name less one
/// trailing ':', or the name as given when it begins with "\\\\"; on POSIX
/// "/dev/" and the name, or the name as given when it holds a '/'.
/// `path` has room for `size` characters and the name fits it.
void port_device_path(const char* name, char* path, int size);

/// Opens an existing device for reading and writing, for this process alone,
/// with blocking reads and writes. Returns port_invalid_handle on failure;
/// port_last_open_error() then tells why. On a UART whose driver offers a
/// receive trigger (POSIX: the tty's sysfs attribute rx_trig_bytes), the
/// trigger is lowered to its lowest value while the port is open, where this
/// user may write it; port_close puts back what was found. `root` is "" for
/// this machine (a made-up tree in tests).
port_handle port_open(const char* path, const char* root = "");

/// The error code of the last failed port_open (one of port_error_*).
int port_last_open_error();

/// The system's own words for the last failed port_open, with its number:
/// "No such device (errno 19)", "The parameter is incorrect. (error 87)".
const char* port_last_open_reason();

/// Reads the port's settings. Returns false if it has none (not a serial port).
bool port_get_settings(port_handle h, line_settings* s);

/// Applies the settings, in raw mode whatever an earlier program left on the
/// port: every byte passes as it is, no handshake line holds the output back,
/// and a read of one byte waits until a byte comes. Returns false if they
/// cannot be applied.
bool port_set_settings(port_handle h, const line_settings* s);

/// Raises DTR. The outcome is not reported.
void port_raise_dtr(port_handle h);

/// Reads exactly n bytes, waiting as long as it takes. Returns the number of
/// bytes read: n, or fewer when the port failed or hung up before all came.
int port_read(port_handle h, void* buf, int n);

/// Waits at most `ms` milliseconds (-1: as long as it takes) for input, then
/// reads what has come, at most n bytes (n > 0). Returns the number read (at
/// least 1); 0 when `ms` passed with nothing; -1 when the port failed or hung
/// up (or is not open). Input that was announced and then taken by another
/// reader of the device before this one got it is waited past, never waited
/// on in a read that cannot end; port_input_taken tells of it.
int port_read_some(port_handle h, void* buf, int n, int ms);

/// True when, since the last call, a read found gone the bytes that the
/// system had announced as waiting: another process reads the same device.
bool port_input_taken();

/// Drops every byte received and not yet read. No effect on a device that
/// holds no input queue.
void port_discard_input(port_handle h);

/// Writes n bytes, waiting until they are handed to the driver. Returns false
/// when not all could be written; port_last_write_reason() then tells why.
bool port_write(port_handle h, const void* buf, int n);

/// Why the last port_write failed: the system's own words with their number
/// ("Input/output error (errno 5)"), "the port is not open", or, for a
/// write the driver took in part, how many bytes it took.
const char* port_last_write_reason();

/// Closes the port and gives up this process's claim on it. No effect on
/// port_invalid_handle.
void port_close(port_handle h);

/// Waits the given number of milliseconds.
void port_sleep_ms(int ms);

/// The port as the link reaches it: a table of the procedures above, so that
/// the same link runs over the platform's port (os_port_ops) or over another
/// end that keeps its own clock (the tests' simulated unit, in-process). Each
/// entry keeps the contract of the function it stands for; `now` is the
/// clock the waits measure silence, quiet lines and pauses by, and
/// `sleep_ms` waits by that clock.
struct port_ops {
    port_handle (*open)(const char* path);
    bool (*get_settings)(port_handle h, line_settings* s);
    bool (*set_settings)(port_handle h, const line_settings* s);
    void (*raise_dtr)(port_handle h);
    int (*read_some)(port_handle h, void* buf, int n, int ms);
    bool (*input_taken)();
    void (*discard_input)(port_handle h);
    bool (*write)(port_handle h, const void* buf, int n);
    const char* (*last_write_reason)();
    void (*close)(port_handle h);
    void (*sleep_ms)(int ms);
    std::chrono::steady_clock::time_point (*now)();
};

/// The platform's port: the functions above and the steady clock.
extern const port_ops os_port_ops;
