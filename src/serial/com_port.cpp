#include "serial/com_port.h"

#include "base/program_end.h"

#include <cstdio>
#include <cstring>
#include <string>

char port_path[max_port_name + 8];
char port_name[max_port_name + 1];
port_handle com_handle = port_invalid_handle;

static void print_open_error(int code)
{
    switch (code) {
    case port_error_file_not_found: std::printf("Error: File not found while opening com port"); break;
    case port_error_too_many_open_files: std::printf("Error: Too many open files while opening com port"); break;
    case port_error_access_denied: std::printf("Error: Access denied while opening com port"); break;
    case port_error_sharing_violation: std::printf("Error: Sharing violation while opening com port"); break;
    default: std::printf("Error opening com port: %s", port_last_open_reason()); break;
    }
}

// 9600 baud, 8 data bits, no parity, 1 stop bit; every other setting stays as
// read. The first open also switches XON/XOFF off; a reopen keeps whatever the
// port holds, and then DTR is raised in both cases.
static bool configure_port(bool xon_xoff_off)
{
    line_settings s{};
    port_get_settings(com_handle, &s);
    s.baud_rate = 9600;
    if (xon_xoff_off) {
        s.xon_xoff_output = false;
        s.xon_xoff_input = false;
    }
    s.data_bits = 8;
    s.parity = false;
    s.stop_bits = 1;
    bool applied = port_set_settings(com_handle, &s);
    if (!applied)
        std::printf("Error setting comm state");
    port_raise_dtr(com_handle);
    return applied;
}

// The line after a failed open: what the user can do about it.
static std::string open_advice(int code)
{
    if (code != port_error_file_not_found)
        return port_open_advice(port_name, port_path, code);
    std::vector<std::string> ports = port_list_serial_ports("");
    if (ports.empty())
        return "No serial adapter was found on this machine: is it plugged in?";
    std::string line = "Serial ports on this machine:";
    for (const auto& p : ports)
        line += " " + p;
    return line;
}

bool open_com_port(const char* name)
{
    if (std::strlen(name) > static_cast<size_t>(max_port_name)) {
        std::printf("Error: port name is %zu characters long, at most %d fit\n", std::strlen(name), max_port_name);
        return false;
    }
    std::snprintf(port_name, sizeof port_name, "%s", name);
    port_device_path(name, port_path, sizeof port_path);
    com_handle = port_open(port_path);
    if (com_handle == port_invalid_handle) {
        int code = port_last_open_error();
        std::printf("Error openning handle");
        print_open_error(code);
        std::printf("\n");
        std::string advice = open_advice(code);
        if (!advice.empty())
            std::printf("%s\n", advice.c_str());
        return false;
    }
    set_port_release(close_com_port);
    configure_port(true);
    // Bytes from before this program started answer nothing it will ask.
    port_discard_input(com_handle);
    return true;
}

void reopen_com_port()
{
    close_com_port();
    com_handle = port_open(port_path);
    bool opened = com_handle != port_invalid_handle;
    if (!opened)
        print_open_error(port_last_open_error());
    // A lost port is reopened again and again: each reopen's messages get a
    // line of their own instead of running on into one endless line.
    if (!configure_port(false) || !opened)
        std::printf("\n");
}

void close_com_port()
{
    port_close(com_handle);
    com_handle = port_invalid_handle;
}
