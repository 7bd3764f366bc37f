// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the unit sends, through the link's port table
// (serial/port.h): a line in memory that ends with the bytes (a read after
// them yields no byte, as on a hang-up) and takes what is written to it, as
// a port does, with no system call. Each exchange takes its reply through
// the link's reader and keeps within its buffers and its stated limits.
#include "protocol/frames.h"
#include "protocol/link.h"
#include "protocol/queries.h"
#include "protocol/receive.h"
#include "service/track_export.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

static unit_link the_link;

// The input as the line's bytes, and the line's clock, which only a pause moves.
static const std::uint8_t* line_bytes;
static size_t line_left;
static std::chrono::steady_clock::time_point line_now;
static int line_handle = 1;

static int line_read_some(port_handle h, void* buf, int n, int)
{
    if (h == port_invalid_handle || line_left == 0)
        return -1;
    size_t k = std::min(line_left, static_cast<size_t>(n));
    std::memcpy(buf, line_bytes, k);
    line_bytes += k;
    line_left -= k;
    return static_cast<int>(k);
}

static const port_ops line_ops = {
    [](const char*) { return port_invalid_handle; },  // a reopen finds no port: the cable is gone
    [](port_handle, line_settings*) { return false; },
    [](port_handle, const line_settings*) { return false; },
    [](port_handle) {},
    line_read_some,
    [] { return false; },
    [](port_handle) {},
    [](port_handle h, const void*, int) { return h != port_invalid_handle; },
    [] { return "the line is gone"; },
    [](port_handle) {},
    [](int ms) { line_now += std::chrono::milliseconds(ms); },
    [] { return line_now; },
};

// What the routines print goes nowhere, without a system call.
static ssize_t discard(void*, const char*, size_t n)
{
    return static_cast<ssize_t>(n);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cookie_io_functions_t sink{nullptr, discard, nullptr, nullptr};
    if (std::FILE* f = fopencookie(nullptr, "w", sink))
        stdout = f;
    attach_port(the_link.port, &line_ops, port_invalid_handle, "gone", "gone");
    line_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    return 0;
}

static void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The link as a quiet line leaves it after the open: the reader knows its
// place, so the first frame goes out at once and the input is its reply.
static void open_line()
{
    the_link.port.com_handle = line_handle;
    ++the_link.port.generation;
    the_link.input.port_generation = the_link.port.generation;
    the_link.input.reader.on_item = nullptr;
    reader_reset(the_link.input.reader);
    reader_quiet_line(the_link.input.reader);
    the_link.input.quiet_told = true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size > 60000)
        return 0;
    line_bytes = data;
    line_left = size;
    open_line();

    // Each exchange takes what the reader frames as its reply; the first to
    // meet the input's end loses its reply, and the port is closed, as the
    // console closes it: nothing more is asked.
    unsigned char record[13] = {};
    int address = 0x1234;
    outcome o = mem_read_block(the_link, address, record);
    if (o == outcome::done) {
        // Each record is one line of either document, whatever its bytes.
        std::string kml, gpx;
        log_record decoded = decode_log_record(record);
        kml_record(&kml, address, decoded);
        gpx_record(&gpx, address, decoded);
        for (const std::string& line : {kml, gpx})
            require(!line.empty() && line.find('\n') == line.size() - 1);
    }
    if (o != outcome::reply_lost) {
        std::memset(the_link.respstr, 0x55, sizeof the_link.respstr);
        const char* text = nullptr;
        o = query_line(the_link, exchange_kind::status_query, &text);
        if (o == outcome::done)
            require(std::memchr(the_link.respstr, 0, 64) != nullptr && (!text || text == the_link.respstr));
    }
    if (o != outcome::reply_lost) {
        taken_reply reply;
        o = ask_byte_command(the_link, exchange_kind::text_query, &reply);
        if (o == outcome::done)
            require(reply.length == 42);
    }
    if (o != outcome::reply_lost) {
        std::memset(the_link.respstr, 0x55, sizeof the_link.respstr);
        try_byte_command(the_link, exchange_kind::loader_entry);
        get_ack_reply(the_link, the_link.respstr);
        require(std::strlen(the_link.respstr) <= 8);
    }
    close_com_port(the_link.port);
    return 0;
}
