// SPDX-License-Identifier: GPL-2.0-or-later
#include "serial/receive.h"

#include "base/escaped_text.h"
#include "base/program_end.h"
#include "serial/com_port.h"
#include "serial/port_wait.h"

#include <chrono>
#include <cstdio>

constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char carriage_return = 0x0D;
constexpr int line_limit = 65;
constexpr int ack_limit = 8;
constexpr int page_reply_size = 65;  // 64 data bytes and their check byte
int reopen_spacing_ms = 1000;

static std::chrono::steady_clock::time_point last_reopen;

// One byte into `held`; false when the read yields no byte, `held` unchanged.
static bool read_one(unsigned char& held)
{
    unsigned char b;
    if (read_port(&b, 1) != 1)
        return false;
    held = b;
    return true;
}

// Reopens the port; `paced` when the last read yielded nothing or the port is
// not open. A lost cable yields nothing at once, every time: reopening at
// that pace would spin a core and fill the console with the reopen's
// messages, so such a reopen comes at most once a second.
static void reopen_port(bool paced)
{
    auto next = last_reopen + std::chrono::milliseconds(reopen_spacing_ms);
    auto now = std::chrono::steady_clock::now();
    if (paced && now < next)
        port_sleep_ms(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
    reopen_com_port();
    last_reopen = std::chrono::steady_clock::now();
}

void reopen_lost_port()
{
    reopen_port(true);
}

void report_lost_reply(const char* what)
{
    std::printf("\nError: reading the unit's %s from %s failed; the port is closed\n", what, port_path);
    close_com_port();
    note_command_failed();
}

int get_line(char* buf, bool* ended)
{
    int count = 0;
    unsigned char last = 0;
    unsigned char before_last = 0;
    // The unit ends its lines with LF then CR, in that order.
    while (!(last == carriage_return && before_last == line_feed) && count < line_limit) {
        before_last = last;
        ++count;
        if (!read_one(last)) {
            close_com_port();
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

void get_ack_reply(char* buf)
{
    int count = 0;
    unsigned char held = 0;
    do {
        bool came = read_one(held);
        buf[count] = static_cast<char>(held);
        ++count;
        if (count > 1)
            reopen_port(!came || com_handle == port_invalid_handle);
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

int get_cmd_l(char* buf, int len)
{
    std::printf("Len is %d\n", len);
    unsigned char held = 0;
    for (int i = 0; i < len; ++i) {
        if (!read_one(held)) {
            close_com_port();
            return 0;
        }
        buf[i] = static_cast<char>(held);
        trace_char(i, held);
    }
    buf[len < 0 ? 0 : len] = 0;
    read_one(held);
    read_one(held);
    return 1;
}

void expect_k()
{
    unsigned char held = 0;
    bool came = read_one(held);
    if (held == ack_byte)
        return;
    char got = static_cast<char>(held);
    std::printf("Error: Expcting 'K', got %x: %s\n", held, escaped_text(&got, 1).c_str());
    if (!came)
        std::printf("Error: nothing came from %s: the port failed or the unit hung up\n", port_path);
    end_program(1);
}

void get_page_reply(char* buf)
{
    unsigned char held = 0;
    for (int i = 0; i < page_reply_size; ++i) {
        read_one(held);
        buf[i] = static_cast<char>(held);
    }
    buf[page_reply_size] = 0;
}

void wait_for_char(char wanted)
{
    unsigned char held = 0;
    for (;;) {
        if (!read_one(held)) {
            reopen_port(true);
            continue;
        }
        if (held == static_cast<unsigned char>(wanted))
            return;
    }
}
