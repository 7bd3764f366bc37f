// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/receive.h"

#include "base/escaped_text.h"
#include "protocol/port_wait.h"
#include <cstdio>

constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char carriage_return = 0x0D;
constexpr int line_limit = 65;
constexpr int ack_limit = 8;
constexpr int page_reply_size = 65;  // 64 data bytes and their check byte
// One byte into `held`; false when the read yields no byte, `held` unchanged.
static bool read_one(unit_link& link, unsigned char& held)
{
    unsigned char b;
    if (read_port(link, &b, 1) != 1)
        return false;
    held = b;
    return true;
}

outcome report_lost_reply(const unit_link& link, const char* what)
{
    std::printf("\nError: reading the unit's %s from %s failed; the port is closed\n", what, link.port.port_path);
    return outcome::reply_lost;
}

int get_line(unit_link& link, char* buf, bool* ended)
{
    int count = 0;
    unsigned char last = 0;
    unsigned char before_last = 0;
    // The unit ends its lines with LF then CR, in that order.
    while (!(last == carriage_return && before_last == line_feed) && count < line_limit) {
        before_last = last;
        ++count;
        if (!read_one(link, last)) {
            close_com_port(link.port);
            return 0;
        }
        buf[count - 1] = static_cast<char>(last);
    }
    if (ended)
        *ended = last == carriage_return && before_last == line_feed;
    buf[count - 2] = 0;
    return 1;
}

const char* reply_text(const char* line)
{
    const char* text = line;
    for (const char* p = line; *p; ++p)
        if (p[0] == '\r' && p[1] == '\n')
            text = p + 2;
    for (const char* p = text; *p; ++p)
        if (*p == '$' || *p == ',')
            return nullptr;
    return text;
}

void get_ack_reply(unit_link& link, char* buf)
{
    int count = 0;
    unsigned char held = 0;
    do {
        bool came = read_one(link, held);
        buf[count] = static_cast<char>(held);
        ++count;
        if (count > 1)
            reopen_port(link.port, !came || link.port.com_handle == port_invalid_handle);
    } while (count < ack_limit && held != ack_byte);
    buf[count] = 0;
}

static void trace_char(int i, unsigned char c)
{
    char byte = static_cast<char>(c);
    std::printf("Got a char, i is %x c is %x:%s\n", i, static_cast<int>(static_cast<signed char>(c)),
                escaped_text(&byte, 1).c_str());
}

void print_cmd_l_trace(const char* buf, int len)
{
    std::printf("Len is %d\n", len);
    for (int i = 0; i < len; ++i)
        trace_char(i, static_cast<unsigned char>(buf[i]));
}

int get_cmd_l(unit_link& link, char* buf, int len)
{
    std::printf("Len is %d\n", len);
    unsigned char held = 0;
    for (int i = 0; i < len; ++i) {
        if (!read_one(link, held)) {
            close_com_port(link.port);
            return 0;
        }
        buf[i] = static_cast<char>(held);
        trace_char(i, held);
    }
    buf[len < 0 ? 0 : len] = 0;
    read_one(link, held);
    read_one(link, held);
    return 1;
}

outcome expect_k(unit_link& link)
{
    unsigned char held = 0;
    bool came = read_one(link, held);
    if (held == ack_byte)
        return outcome::done;
    char got = static_cast<char>(held);
    std::printf("Error: Expcting 'K', got %x: %s\n", held, escaped_text(&got, 1).c_str());
    if (!came)
        std::printf("Error: nothing came from %s: the port failed or the unit hung up\n", link.port.port_path);
    return came ? outcome::refused : outcome::reply_lost;
}

void get_page_reply(unit_link& link, char* buf)
{
    unsigned char held = 0;
    for (int i = 0; i < page_reply_size; ++i) {
        read_one(link, held);
        buf[i] = static_cast<char>(held);
    }
    buf[page_reply_size] = 0;
}

void wait_for_char(unit_link& link, char wanted)
{
    unsigned char held = 0;
    for (;;) {
        if (!read_one(link, held)) {
            reopen_port(link.port, true);
            continue;
        }
        if (held == static_cast<unsigned char>(wanted))
            return;
    }
}
