// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the unit sends, through a socket that ends with the bytes
// (a read after them yields no byte, as on a hang-up) and takes what is
// written to it, as a port does. Each receive routine
// and each reader of replies keeps within its buffers and its stated limits.
#include "serial/buffers.h"
#include "serial/com_port.h"
#include "serial/receive.h"
#include "service/kml_export.h"
#include "update/frames.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    // A reopen finds a port that gives nothing more: the cable is gone.
    std::strcpy(port_path, "/dev/null");
    // Every input ends in a lost port; a second's pause at each would leave
    // a handful of inputs a minute.
    reopen_spacing_ms = 0;
    return 0;
}

static void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size > 60000)
        return 0;
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0)
        return 0;
    [[maybe_unused]] ssize_t w = write(p[1], data, size);
    shutdown(p[1], SHUT_WR);
    com_handle = p[0];

    std::memset(respstr, 0x55, sizeof respstr);
    if (get_line(respstr))
        require(std::memchr(respstr, 0, 64) != nullptr);
    if (com_handle != port_invalid_handle && get_cmd_l(retstr, 40))
        require(std::strlen(retstr) <= 40);
    if (com_handle != port_invalid_handle) {
        get_page_reply(respstr);
        require(respstr[65] == 0);
        int values[8] = {};
        int address = 0x1234;
        mem_read_block(address, values);
        for (int v : values)
            require(v >= -128 && v <= 127);
        unsigned char record[13];
        for (int i = 0; i < 8; ++i)
            record[i] = static_cast<unsigned char>(values[i]);
        std::memcpy(record + 8, respstr, 5);
        // Each record is one line of either document, whatever its bytes.
        std::string kml, gpx;
        kml_record(&kml, address, record);
        gpx_record(&gpx, address, record);
        for (const std::string& line : {kml, gpx})
            require(!line.empty() && line.find('\n') == line.size() - 1);
        std::memset(respstr, 0x55, sizeof respstr);
        get_ack_reply(respstr);
        require(std::strlen(respstr) <= 8);
    }
    close_com_port();
    close(p[1]);
    return 0;
}
