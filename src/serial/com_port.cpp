// SPDX-License-Identifier: GPL-2.0-or-later
#include "serial/com_port.h"

#include "base/console_output.h"
#include "base/program_end.h"
#include "serial/port_diagnostics.h"

#include <cstdio>
#include <cstring>
#include <string>

// The port an interrupt or the end of the program closes: the one copy of
// the link's state outside the link, because a signal handler (or Windows'
// console thread) cannot be handed the link. Kept equal to com_handle by
// every open, reopen and close here.
static volatile port_handle handle_to_release = port_invalid_handle;

static void release_port()
{
    port_close(handle_to_release);
    handle_to_release = port_invalid_handle;
}

const port_ops os_port_ops = {
    [](const char* path) { return port_open(path); },
    port_get_settings,
    port_set_settings,
    port_raise_dtr,
    port_read_some,
    port_input_taken,
    port_discard_input,
    port_write,
    port_last_write_reason,
    port_close,
    port_sleep_ms,
    [] { return std::chrono::steady_clock::now(); },
};

// The port's handle changes: the copy that an interrupt closes follows it,
// for the platform's port (another end is its owner's to close).
static void set_handle(com_port& port, port_handle h)
{
    port.com_handle = h;
    ++port.generation;
    if (port.ops == &os_port_ops)
        handle_to_release = h;
}

static std::string open_error_text(int code)
{
    switch (code) {
    case port_error_file_not_found: return "Error: File not found while opening com port";
    case port_error_too_many_open_files: return "Error: Too many open files while opening com port";
    case port_error_access_denied: return "Error: Access denied while opening com port";
    case port_error_sharing_violation: return "Error: Sharing violation while opening com port";
    default: return std::string("Error opening com port: ") + port_last_open_reason();
    }
}

// What the unit needs of the line, when the settings are read back after the
// platform refused to apply them: some virtual COM ports refuse a field they
// ignore and hold the rest. Empty when it holds; else what the port holds.
static std::string settings_missed(const line_settings& s, bool xon_xoff_off)
{
    std::string missed;
    auto add = [&missed](const std::string& what) { missed += (missed.empty() ? "" : ", ") + what; };
    if (s.baud_rate != unit_baud_rate)
        add(std::to_string(s.baud_rate) + " baud");
    if (s.data_bits != 8)
        add(std::to_string(s.data_bits) + " data bits");
    if (s.parity)
        add("parity");
    if (s.stop_bits != 1)
        add(std::to_string(s.stop_bits) + " stop bits");
    if (!s.raw)
        add("bytes translated (not raw)");
    if (s.holds_back[0])
        add(s.holds_back);
    if (xon_xoff_off && (s.xon_xoff_output || s.xon_xoff_input))
        add("XON/XOFF on");
    return missed;
}

// unit_baud_rate, 8 data bits, no parity, 1 stop bit; every other setting
// stays as read. The first open also switches XON/XOFF off; a reopen keeps
// whatever the port holds, and then DTR is raised in both cases. `refused`: the platform
// refused to apply them. Returns false when the line does not hold what the
// unit needs, with the reason in `why`.
static bool configure_port(com_port& port, bool xon_xoff_off, bool* refused, std::string* why)
{
    const port_ops& ops = *port.ops;
    line_settings s{};
    ops.get_settings(port.com_handle, &s);
    s.baud_rate = unit_baud_rate;
    if (xon_xoff_off) {
        s.xon_xoff_output = false;
        s.xon_xoff_input = false;
    }
    s.data_bits = 8;
    s.parity = false;
    s.stop_bits = 1;
    bool held = ops.set_settings(port.com_handle, &s);
    *refused = !held;
    if (!held) {
        line_settings back{};
        if (!ops.get_settings(port.com_handle, &back)) {
            *why = port_settings_failure(port.port_path, "");
        } else {
            std::string missed = settings_missed(back, xon_xoff_off);
            held = missed.empty();
            if (!held)
                *why = std::string(port.port_name) + " refused the settings and holds " + missed + "; the unit needs " +
                       std::to_string(unit_baud_rate) + " baud, 8 data bits, no parity, 1 stop bit, raw";
        }
    }
    ops.raise_dtr(port.com_handle);
    return held;
}

// The line after a failed open: what the user can do about it.
static std::string open_advice(const com_port& port, int code)
{
    if (code != port_error_file_not_found)
        return port_open_advice(port.port_name, port.port_path, code);
    std::vector<std::string> ports = port_list_serial_ports("");
    if (ports.empty())
        return no_serial_ports_line;
    std::string line = "Serial ports on this machine:";
    for (const auto& p : ports)
        line += " " + p;
    return line;
}

bool open_com_port(com_port& port, const char* name)
{
    if (std::strlen(name) > static_cast<size_t>(max_port_name)) {
        std::printf("Error: port name is %zu characters long, at most %d fit\n", std::strlen(name), max_port_name);
        return false;
    }
    std::snprintf(port.port_name, sizeof port.port_name, "%s", name);
    port_device_path(name, port.port_path, sizeof port.port_path);
    port.outage_told.clear();
    port.port_out = false;
    port.ops = &os_port_ops;
    set_handle(port, port_open(port.port_path));
    if (port.com_handle == port_invalid_handle) {
        int code = port_last_open_error();
        std::printf("Error openning handle%s\n", open_error_text(code).c_str());
        std::string advice = open_advice(port, code);
        if (!advice.empty())
            std::printf("%s\n", advice.c_str());
        std::printf("(the path tried: %s%s)\n", port.port_path, port_relative_path_note(name).c_str());
        return false;
    }
    set_port_release(release_port);
    bool refused = false;
    std::string why;
    bool held = configure_port(port, true, &refused, &why);
    if (refused)
        std::printf("Error setting comm state\n");
    if (!held) {
        // A line the unit cannot be reached on (a serial node with no UART, a
        // device that is no serial port) would only give wrong answers, or
        // none: nothing is sent on it.
        std::printf("%s\n", why.c_str());
        return false;
    }
    // A receive trigger left high slows every exchange: said once, at the start.
    if (std::string trigger = port_receive_trigger_notice(); !trigger.empty())
        std::printf("%s\n", trigger.c_str());
    port.unit_identity = port_identity(port.port_path, "");
    // Bytes from before this program started answer nothing it will ask.
    port_discard_input(port.com_handle);
    return true;
}

void tell_latency_timer(const com_port& port)
{
    if (std::string notice = port_latency_notice(port.port_path, port.port_name); !notice.empty())
        std::printf("%s\n", notice.c_str());
}

void reopen_com_port(com_port& port)
{
    close_com_port(port);
    std::string failure;  // empty: the unit's port is back and set up
    bool refused = false;
    std::string why;
    // The name may lead to another device now (another adapter plugged in, a
    // terminal that took the number): that is not the unit, and it is not
    // even opened, since an open raises DTR and RTS on it.
    std::string id = port_identity(port.port_path, "");
    if (!id.empty() && !port.unit_identity.empty() && id != port.unit_identity) {
        failure.append("(").append(port.port_name).append(" is now another device (").append(id);
        failure.append(", the unit's adapter was ").append(port.unit_identity);
        failure.append("): waiting for the unit's adapter; Ctrl-C stops)");
    } else if (set_handle(port, port.ops->open(port.port_path)); port.com_handle == port_invalid_handle) {
        failure = open_error_text(port_last_open_error()) + "Error setting comm state";
    } else if (!configure_port(port, false, &refused, &why)) {
        failure = "Error setting comm state\n" + why;
    }
    if (failure.empty()) {
        if (port.port_out) {
            flush_console();
            console_end_line();
            std::printf("(%s is back)\n", port.port_name);
        }
        port.port_out = false;
        port.outage_told.clear();
        return;
    }
    port.port_out = true;
    // A lost port is reopened again and again: its messages are told once,
    // and again only when they change.
    if (failure != port.outage_told) {
        if (failure[0] == '(') {
            flush_console();
            console_end_line();
        }
        std::printf("%s\n", failure.c_str());
        port.outage_told = failure;
    }
}

void reopen_port(com_port& port, bool paced)
{
    auto next = port.last_reopen + std::chrono::milliseconds(port.reopen_spacing_ms);
    auto now = port_now(port);
    if (paced && now < next)
        port.ops->sleep_ms(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
    reopen_com_port(port);
    port.last_reopen = port_now(port);
}

void close_com_port(com_port& port)
{
    port.ops->close(port.com_handle);
    set_handle(port, port_invalid_handle);
}

void attach_port(com_port& port, const port_ops* ops, port_handle h, const char* name, const char* path)
{
    port.ops = ops;
    std::snprintf(port.port_name, sizeof port.port_name, "%s", name);
    std::snprintf(port.port_path, sizeof port.port_path, "%s", path);
    port.unit_identity.clear();
    port.outage_told.clear();
    port.port_out = false;
    set_handle(port, h);
}
