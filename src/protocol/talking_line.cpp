// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/talking_line.h"

#include "serial/port.h"

#include <chrono>
#include <cstdio>

using talk_clock = std::chrono::steady_clock;

constexpr unsigned char sentence_start = '$';
constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;
// More than the 16 ms an adapter may hold received bytes, with room for a
// loaded scheduler: a line this quiet has no sentence on its way.
constexpr int pause_ms = 30;
// A sentence is longer than 20 bytes (its name and check alone are 12): with
// at most 8 of its bytes come, a short frame reaches the unit while it is
// still sending that sentence, also through an adapter that holds bytes.
constexpr int early_bytes = 8;
constexpr int moment_limit_ms = 2000;
// A GPS that sends once a second is still talking between its bursts.
constexpr int talk_memory_ms = 1500;

static void follow(unit_link& link, const unsigned char* b, int n)
{
    line_talk& t = link.talk;
    for (int i = 0; i < n; ++i) {
        if (b[i] == sentence_start) {
            t.in_sentence = true;
            t.sentence_bytes = 0;
        }
        if (t.in_sentence)
            ++t.sentence_bytes;
        if (t.previous == carriage_return && b[i] == line_feed)
            t.in_sentence = false;
        t.previous = b[i];
    }
    if (n > 0)
        note_unasked_bytes(link);
}

void note_unasked_bytes(unit_link& link)
{
    line_talk& t = link.talk;
    t.last_unasked = talk_clock::now();
    t.ever_unasked = true;
    t.seen = true;
}

void note_quiet_line(unit_link& link)
{
    line_talk& t = link.talk;
    t.seen = true;
}

bool line_is_talking(unit_link& link)
{
    line_talk& t = link.talk;
    unsigned char buf[256];
    t.in_sentence = false;
    t.sentence_bytes = 0;
    t.previous = 0;
    int r;
    while ((r = port_read_some(link.port.com_handle, buf, sizeof buf, 0)) > 0)
        follow(link, buf, r);
    return !t.seen || line_talked_lately(link);
}

bool line_talked_lately(unit_link& link)
{
    const line_talk& t = link.talk;
    return t.ever_unasked && talk_clock::now() - t.last_unasked < std::chrono::milliseconds(talk_memory_ms);
}

static int ms_until(talk_clock::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - talk_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool await_reply_moment(unit_link& link, reply_place* place)
{
    const line_talk& t = link.talk;
    if (t.in_sentence && t.sentence_bytes <= early_bytes) {
        *place = reply_place::after_sentence;  // what line_is_talking just dropped
        return true;
    }
    auto deadline = talk_clock::now() + std::chrono::milliseconds(moment_limit_ms);
    unsigned char buf[256];
    for (;;) {
        int r = port_read_some(link.port.com_handle, buf, sizeof buf, pause_ms);
        if (r < 0) {
            // No GPS talks on a port that fails: the frame's write and its
            // reads tell the user what happened to the port.
            *place = reply_place::at_once;
            return true;
        }
        if (r == 0) {
            // A pause within a sentence is no adapter's and no GPS's: the
            // unit has stopped sending, and nothing runs into the reply.
            note_quiet_line(link);
            *place = reply_place::at_once;
            return true;
        }
        follow(link, buf, r);
        if (t.in_sentence && t.sentence_bytes <= early_bytes) {
            *place = reply_place::after_sentence;
            return true;
        }
        if (ms_until(deadline) == 0)
            return false;
    }
}

bool skip_to_reply(unit_link& link, reply_place place)
{
    const line_talk& t = link.talk;
    if (place == reply_place::at_once)
        return true;
    auto deadline = talk_clock::now() + std::chrono::milliseconds(moment_limit_ms);
    // One byte a read: the reply follows the line feed at once.
    unsigned char b = 0;
    while (t.in_sentence) {
        int left = ms_until(deadline);
        if (left == 0 || port_read_some(link.port.com_handle, &b, 1, left) != 1)
            return false;
        follow(link, &b, 1);
    }
    return true;
}

bool reply_stands_alone(unit_link& link)
{
    unsigned char b = 0;
    int r = port_read_some(link.port.com_handle, &b, 1, pause_ms);
    if (r <= 0)
        return true;
    follow(link, &b, 1);
    return b == sentence_start;
}

outcome report_talking_line(const unit_link& link, const char* what)
{
    std::printf(
        "\nError: %s sends its GPS output, and %s could not be told from it; nothing was taken. Try again; "
        "if its GPS never pauses, switch the unit off and on and give the command before the GPS answers\n",
        link.port.port_name, what);
    return outcome::doubtful;
}
