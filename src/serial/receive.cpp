#include "serial/receive.h"

#include "console/program_end.h"
#include "serial/com_port.h"

#include <cstdio>
#include <cstdlib>

constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char carriage_return = 0x0D;
constexpr int line_limit = 65;
constexpr int ack_limit = 8;
constexpr int page_reply_size = 65;  // 64 data bytes and their check byte
constexpr int lost_port_pause_ms = 1000;

// One byte into `held`; false when the read yields no byte, `held` unchanged.
static bool read_one(unsigned char& held)
{
    unsigned char b;
    if (port_read(com_handle, &b, 1) != 1)
        return false;
    held = b;
    return true;
}

int get_line(char* buf)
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
    buf[count - 2] = 0;
    return 1;
}

void get_ack_reply(char* buf)
{
    int count = 0;
    unsigned char held = 0;
    do {
        read_one(held);
        buf[count] = static_cast<char>(held);
        ++count;
        if (count > 1)
            reopen_com_port();
    } while (count < ack_limit && held != ack_byte);
    buf[count] = 0;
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
        std::printf("Got a char, i is %x c is %x:%c\n", i, static_cast<int>(static_cast<signed char>(held)), held);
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
    std::printf("Error: Expcting 'K', got %x: %c\n", held, held);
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
            reopen_com_port();
            // A port that will not open (a cable pulled) would otherwise fill
            // the console with the reopen's messages.
            if (com_handle == port_invalid_handle)
                port_sleep_ms(lost_port_pause_ms);
            continue;
        }
        if (held == static_cast<unsigned char>(wanted))
            return;
    }
}
