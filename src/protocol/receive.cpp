// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/receive.h"

#include "base/escaped_text.h"
#include "protocol/port_wait.h"

#include <cstdio>

// Closes nothing itself: the caller closes the port first, as query_line does, so that the message
// holds.
outcome report_lost_reply(const unit_link& link, const char* what)
{
    std::printf("\nError: reading the unit's %s from %s failed; the port is closed\n", what, link.port.port_path);
    return outcome::reply_lost;
}

outcome report_talking_line(const unit_link& link, const char* what)
{
    std::printf(
        "\nError: %s sends its GPS output, and %s could not be told from it; nothing was taken. Try again; "
        "if its GPS never pauses, switch the unit off and on and give the command before the GPS answers\n",
        link.port.port_name, what);
    return outcome::doubtful;
}

outcome await_reply(unit_link& link)
{
    // A port that is not open yields nothing: the frame went nowhere.
    if (link.port.com_handle == port_invalid_handle || !await_input(link, awaited::verdict))
        return outcome::reply_lost;
    // Bytes already waiting behind the reply reach the reader before the callers look at its
    // doubtful flag.
    take_waiting_input(link);
    return outcome::done;
}

outcome get_ack_reply(unit_link& link, char* buf)
{
    const unit_output_reader& r = link.input.reader;
    int count = 0;
    unsigned char held = 0;
    outcome o = await_reply(link);
    if (o == outcome::reply_lost && r.phase == exchange_phase::receiving) {
        for (int i = 0; i < r.reply_length && count < ack_reply_limit; ++i)
            buf[count++] = static_cast<char>(held = r.reply[i]);
    } else if (o == outcome::done && r.phase == exchange_phase::answered) {
        for (int i = 0; i < r.reply_length; ++i)
            buf[count++] = static_cast<char>(r.reply[i]);
        o = r.doubtful ? outcome::doubtful : outcome::done;
    } else if (o == outcome::done) {
        o = outcome::doubtful;
    }
    buf[count] = 0;
    if (o == outcome::reply_lost) {
        // A read that yields nothing is one of the 8 bytes, the one held
        // stored again; a lost cable gives nothing at each, so each reopen
        // after it is paced.
        do {
            buf[count++] = static_cast<char>(held);
            if (count > 1)
                reopen_port(link.port, true);
        } while (count < ack_reply_limit);
        buf[count] = 0;
        return o;
    }
    for (int i = 1; i < count; ++i)
        reopen_port(link.port, link.port.com_handle == port_invalid_handle);
    return o;
}

outcome expect_k(unit_link& link)
{
    const unit_output_reader& r = link.input.reader;
    bool came = await_reply(link) == outcome::done;
    // Tested before doubtful, so a refusal is reported as one even when its framing is in doubt.
    if (came && r.phase == exchange_phase::answered && r.reply[0] != ack_byte) {
        char got = static_cast<char>(r.reply[0]);
        std::printf("Error: Expcting 'K', got %x: %s\n", r.reply[0], escaped_text(&got, 1).c_str());
        return outcome::refused;
    }
    if (!came) {
        char got = 0;
        std::printf("Error: Expcting 'K', got %x: %s\n", 0, escaped_text(&got, 1).c_str());
        std::printf("Error: nothing came from %s: the port failed or the unit hung up\n", link.port.port_path);
        return outcome::reply_lost;
    }
    if (r.phase != exchange_phase::answered || r.doubtful)
        return report_talking_line(link, link.wait.awaited[0] ? link.wait.awaited : "the acknowledgement");
    return outcome::done;
}

// The value is printed sign-extended: 4B shows as 4b, but F0 as fffffff0.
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

void wait_for_char(unit_link& link, std::uint8_t wanted)
{
    awaited what = wanted == signal_or_sentence ? awaited::power_on : awaited::sentence_start;
    while (!await_input(link, what))
        reopen_port(link.port, true);
}
