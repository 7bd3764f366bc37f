// SPDX-License-Identifier: GPL-2.0-or-later
#include "serial/talking_line.h"

#include "base/program_end.h"
#include "serial/com_port.h"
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

static talk_clock::time_point last_unasked;
static bool ever_unasked;
static bool seen;  // quiet for a pause, or talking

// Where the GPS output stands, from the bytes read since the search began.
static bool in_sentence;
static int sentence_bytes;  // of the sentence in progress, its '$' included
static unsigned char previous;

static void follow(const unsigned char* b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (b[i] == sentence_start) {
            in_sentence = true;
            sentence_bytes = 0;
        }
        if (in_sentence)
            ++sentence_bytes;
        if (previous == carriage_return && b[i] == line_feed)
            in_sentence = false;
        previous = b[i];
    }
    if (n > 0)
        note_unasked_bytes();
}

void note_unasked_bytes()
{
    last_unasked = talk_clock::now();
    ever_unasked = true;
    seen = true;
}

void note_quiet_line()
{
    seen = true;
}

bool line_is_talking()
{
    unsigned char buf[256];
    in_sentence = false;
    sentence_bytes = 0;
    previous = 0;
    int r;
    while ((r = port_read_some(com_handle, buf, sizeof buf, 0)) > 0)
        follow(buf, r);
    return !seen || line_talked_lately();
}

bool line_talked_lately()
{
    return ever_unasked && talk_clock::now() - last_unasked < std::chrono::milliseconds(talk_memory_ms);
}

static int ms_until(talk_clock::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - talk_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool await_reply_moment(reply_place* place)
{
    if (in_sentence && sentence_bytes <= early_bytes) {
        *place = reply_place::after_sentence;  // what line_is_talking just dropped
        return true;
    }
    auto deadline = talk_clock::now() + std::chrono::milliseconds(moment_limit_ms);
    unsigned char buf[256];
    for (;;) {
        int r = port_read_some(com_handle, buf, sizeof buf, pause_ms);
        if (r < 0) {
            // No GPS talks on a port that fails: the frame's write and its
            // reads tell the user what happened to the port.
            *place = reply_place::at_once;
            return true;
        }
        if (r == 0) {
            // A pause within a sentence is no adapter's and no GPS's: the
            // unit has stopped sending, and nothing runs into the reply.
            note_quiet_line();
            *place = reply_place::at_once;
            return true;
        }
        follow(buf, r);
        if (in_sentence && sentence_bytes <= early_bytes) {
            *place = reply_place::after_sentence;
            return true;
        }
        if (ms_until(deadline) == 0)
            return false;
    }
}

bool skip_to_reply(reply_place place)
{
    if (place == reply_place::at_once)
        return true;
    auto deadline = talk_clock::now() + std::chrono::milliseconds(moment_limit_ms);
    // One byte a read: the reply follows the line feed at once.
    unsigned char b = 0;
    while (in_sentence) {
        int left = ms_until(deadline);
        if (left == 0 || port_read_some(com_handle, &b, 1, left) != 1)
            return false;
        follow(&b, 1);
    }
    return true;
}

bool reply_stands_alone()
{
    unsigned char b = 0;
    int r = port_read_some(com_handle, &b, 1, pause_ms);
    if (r <= 0)
        return true;
    follow(&b, 1);
    return b == sentence_start;
}

void report_talking_line(const char* what)
{
    std::printf(
        "\nError: %s sends its GPS output, and %s could not be told from it; nothing was taken. Try again; "
        "if its GPS never pauses, switch the unit off and on and give the command before the GPS answers\n",
        port_name, what);
    note_command_failed();
}
