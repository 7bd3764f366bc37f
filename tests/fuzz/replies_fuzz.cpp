// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the unit sends, through a socket that ends with the bytes
// (a read after them yields no byte, as on a hang-up) and takes what is
// written to it, as a port does. Each receive routine
// and each reader of replies keeps within its buffers and its stated limits.
#include "protocol/frames.h"
#include "protocol/link.h"
#include "protocol/receive.h"
#include "service/track_export.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static unit_link the_link;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    // A reopen finds a port that gives nothing more: the cable is gone.
    std::strcpy(the_link.port.port_path, "/dev/null");
    // Every input ends in a lost port; a second's pause at each would leave
    // a handful of inputs a minute.
    the_link.port.reopen_spacing_ms = 0;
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
    the_link.port.com_handle = p[0];

    std::memset(the_link.respstr, 0x55, sizeof the_link.respstr);
    if (get_line(the_link, the_link.respstr))
        require(std::memchr(the_link.respstr, 0, 64) != nullptr);
    if (the_link.port.com_handle != port_invalid_handle && get_cmd_l(the_link, the_link.retstr, 40))
        require(std::strlen(the_link.retstr) <= 40);
    if (the_link.port.com_handle != port_invalid_handle) {
        get_page_reply(the_link, the_link.respstr);
        require(the_link.respstr[65] == 0);
        unsigned char record[13] = {};
        int address = 0x1234;
        mem_read_block(the_link, address, record);
        std::memcpy(record + 8, the_link.respstr, 5);
        // Each record is one line of either document, whatever its bytes.
        std::string kml, gpx;
        log_record decoded = decode_log_record(record);
        kml_record(&kml, address, decoded);
        gpx_record(&gpx, address, decoded);
        for (const std::string& line : {kml, gpx})
            require(!line.empty() && line.find('\n') == line.size() - 1);
        std::memset(the_link.respstr, 0x55, sizeof the_link.respstr);
        get_ack_reply(the_link, the_link.respstr);
        require(std::strlen(the_link.respstr) <= 8);
    }
    close_com_port(the_link.port);
    close(p[1]);
    return 0;
}
