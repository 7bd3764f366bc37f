// SPDX-License-Identifier: GPL-2.0-or-later
#include "serial/port_wait.h"

#include "base/console_output.h"
#include "base/program_end.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/talking_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

constexpr int default_stall_seconds = 10;
// Long enough for a reply already on its way to come in whole, through an
// adapter that holds short replies up to 16 ms.
constexpr int quiet_ms = 50;
constexpr int drain_limit_ms = 1000;

static char awaited[160];
static char advice_text[240];
static bool notice_given;  // for the silence that goes on now
static bool sifting;
static char others_text[120];
static char busy_advice_text[400];
// What a sifting wait has received: bytes of GPS sentences ('$' to CR LF, or
// a line ended by CR LF) and other bytes.
static bool came_sentences, came_others;
static bool in_sentence;
static int line_bytes;  // outside a sentence, since the last line end
static unsigned char previous;
// When the unit last sent a byte, or the wait began: a read that fails at once
// (a port gone, a device that yields nothing) is silence too.
static std::chrono::steady_clock::time_point silent_since;

void name_wait(const char* what, const char* advice)
{
    if (!what) {
        awaited[0] = 0;
        return;
    }
    std::snprintf(awaited, sizeof awaited, "%s", what);
    std::snprintf(advice_text, sizeof advice_text, "%s", advice ? advice : "Ctrl-C stops.");
    notice_given = false;
    sifting = false;
    silent_since = std::chrono::steady_clock::now();
}

void name_sifting_wait(const char* what, const char* advice, const char* others, const char* busy_advice)
{
    name_wait(what, advice);
    sifting = true;
    std::snprintf(others_text, sizeof others_text, "%s", others);
    std::snprintf(busy_advice_text, sizeof busy_advice_text, "%s", busy_advice ? busy_advice : advice_text);
    came_sentences = came_others = in_sentence = false;
    line_bytes = 0;
    previous = 0;
}

static void sift(const unsigned char* b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (b[i] == '$')
            in_sentence = true;
        if (in_sentence)
            came_sentences = true;
        else
            ++line_bytes;
        if (previous == '\r' && b[i] == '\n') {
            // A sentence's end, or the tail of one whose start came before the wait.
            came_sentences = true;
            in_sentence = false;
            line_bytes = 0;
        } else if (previous == '\n' && b[i] == '\r' && !in_sentence) {
            came_others = true;  // a line of the unit's own
            line_bytes = 0;
        }
        previous = b[i];
    }
}

int stall_seconds()
{
    static int seconds = -1;
    if (seconds < 0) {
        seconds = default_stall_seconds;
        const char* s = std::getenv("TORVANEL_STALL_SECONDS");
        char* end = nullptr;
        long v = s && *s ? std::strtol(s, &end, 10) : -1;
        if (s && *s && *end == 0 && v >= 0 && v <= 86400)
            seconds = static_cast<int>(v);
    }
    return seconds;
}

static void give_notice(bool port_failed)
{
    // The notice may break into a message that has no line feed yet; the
    // console was flushed before the wait.
    console_end_line();
    bool others = came_others || line_bytes > 0;
    if (sifting && (came_sentences || others))
        std::printf("(waiting for %s on %s for %d s: only %s%s%s arrive; %s)\n", awaited, port_name, stall_seconds(),
                    came_sentences ? "GPS sentences" : "", came_sentences && others ? " and " : "",
                    others ? others_text : "", busy_advice_text);
    else
        std::printf("(nothing from %s for %d s: waiting for %s; %s%s)\n", port_name, stall_seconds(), awaited,
                    port_failed ? "the port itself fails: is the adapter still plugged in? " : "", advice_text);
    flush_console();
    notice_given = true;
}

// Told once a run: another process reads the unit's port and took bytes that
// were for this program (gpsd, ModemManager probing a new adapter, a
// forgotten terminal). Only on that evidence: holders that take nothing (the
// other side of a pseudo-terminal, a monitor) do no harm.
static void tell_input_taken()
{
    static bool told = false;
    if (!port_input_taken() || told)
        return;
    told = true;
    std::string who = port_other_holders(port_path);
    console_end_line();
    std::printf(
        "(another program took the unit's reply from %s: %s; end it, or keep it off this port)\n", port_name,
        who.empty()
            ? "no other process is known to have it open"
            : ("it is open in process" + std::string(who.find(',') != std::string::npos ? "es " : " ") + who).c_str());
    flush_console();
}

int read_port(void* buf, int n)
{
    flush_console();
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        int wait = -1;
        bool may_notice = awaited[0] && !notice_given && stall_seconds() > 0;
        auto due = silent_since + std::chrono::seconds(stall_seconds());
        if (may_notice)
            wait = static_cast<int>(std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count()));
        int r = port_read_some(com_handle, p + got, n - got, wait);
        tell_input_taken();
        if (r > 0 && sifting) {
            sift(p + got, r);
            got += r;
            if (may_notice && std::chrono::steady_clock::now() >= due)
                give_notice(false);
            continue;
        }
        if (r > 0) {
            got += r;
            silent_since = std::chrono::steady_clock::now();
            notice_given = false;
            continue;
        }
        if (may_notice && std::chrono::steady_clock::now() >= due)
            give_notice(r < 0);
        if (r < 0)
            break;
    }
    return got;
}

// What the unit sends between its replies (position sentences) ends its lines
// with a line feed.
constexpr unsigned char sentence_end = '\n';

void drain_stale_input()
{
    port_discard_input(com_handle);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_limit_ms);
    auto last_chance = until + std::chrono::milliseconds(drain_limit_ms);
    // Until the line is quiet for a moment; a unit that never pauses is left
    // at the end of a sentence, so that the question goes out between two
    // and its reply is not appended to a sentence's tail.
    unsigned char b = 0;
    while (port_read_some(com_handle, &b, 1, quiet_ms) > 0) {
        note_unasked_bytes();
        if (sifting)
            sift(&b, 1);  // what came instead of the reply, for the notice
        auto now = std::chrono::steady_clock::now();
        if ((now >= until && b == sentence_end) || now >= last_chance)
            return;
    }
    note_quiet_line();
}
