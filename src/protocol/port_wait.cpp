// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/port_wait.h"

#include "base/console_output.h"
#include "base/program_end.h"
#include "protocol/talking_line.h"
#include "serial/port.h"
#include "serial/port_diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Long enough for a reply already on its way to come in whole, through an
// adapter that holds short replies up to 16 ms.
constexpr int quiet_ms = 50;
constexpr int drain_limit_ms = 1000;

void name_wait(unit_link& link, const char* what, const char* advice)
{
    wait_notice& w = link.wait;
    if (!what) {
        w.awaited[0] = 0;
        return;
    }
    std::snprintf(w.awaited, sizeof w.awaited, "%s", what);
    std::snprintf(w.advice_text, sizeof w.advice_text, "%s", advice ? advice : "Ctrl-C stops.");
    w.notice_given = false;
    w.sifting = false;
    w.silent_since = std::chrono::steady_clock::now();
}

void name_sifting_wait(unit_link& link, const char* what, const char* advice, const char* others,
                       const char* busy_advice)
{
    name_wait(link, what, advice);
    wait_notice& w = link.wait;
    w.sifting = true;
    std::snprintf(w.others_text, sizeof w.others_text, "%s", others);
    std::snprintf(w.busy_advice_text, sizeof w.busy_advice_text, "%s", busy_advice ? busy_advice : w.advice_text);
    w.came_sentences = w.came_others = w.in_sentence = false;
    w.line_bytes = 0;
    w.previous = 0;
}

static void sift(wait_notice& w, const unsigned char* b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (b[i] == '$')
            w.in_sentence = true;
        if (w.in_sentence)
            w.came_sentences = true;
        else
            ++w.line_bytes;
        if (w.previous == '\r' && b[i] == '\n') {
            // A sentence's end, or the tail of one whose start came before the wait.
            w.came_sentences = true;
            w.in_sentence = false;
            w.line_bytes = 0;
        } else if (w.previous == '\n' && b[i] == '\r' && !w.in_sentence) {
            w.came_others = true;  // a line of the unit's own
            w.line_bytes = 0;
        }
        w.previous = b[i];
    }
}

static void give_notice(unit_link& link, bool port_failed)
{
    wait_notice& w = link.wait;
    // The notice may break into a message that has no line feed yet; the
    // console was flushed before the wait.
    console_end_line();
    bool others = w.came_others || w.line_bytes > 0;
    if (w.sifting && (w.came_sentences || others))
        std::printf("(waiting for %s on %s for %d s: only %s%s%s arrive; %s)\n", w.awaited, link.port.port_name,
                    link.stall_seconds, w.came_sentences ? "GPS sentences" : "",
                    w.came_sentences && others ? " and " : "", others ? w.others_text : "", w.busy_advice_text);
    else
        std::printf("(nothing from %s for %d s: waiting for %s; %s%s)\n", link.port.port_name, link.stall_seconds,
                    w.awaited, port_failed ? "the port itself fails: is the adapter still plugged in? " : "",
                    w.advice_text);
    flush_console();
    w.notice_given = true;
}

// Told once a run: another process reads the unit's port and took bytes that
// were for this program (gpsd, ModemManager probing a new adapter, a
// forgotten terminal). Only on that evidence: holders that take nothing (the
// other side of a pseudo-terminal, a monitor) do no harm.
static void tell_input_taken(unit_link& link)
{
    if (!port_input_taken() || link.wait.input_taken_told)
        return;
    link.wait.input_taken_told = true;
    std::string who = port_other_holders(link.port.port_path);
    console_end_line();
    std::printf(
        "(another program took the unit's reply from %s: %s; end it, or keep it off this port)\n", link.port.port_name,
        who.empty()
            ? "no other process is known to have it open"
            : ("it is open in process" + std::string(who.find(',') != std::string::npos ? "es " : " ") + who).c_str());
    flush_console();
}

int read_port(unit_link& link, void* buf, int n)
{
    wait_notice& w = link.wait;
    flush_console();
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        int wait = -1;
        bool may_notice = w.awaited[0] && !w.notice_given && link.stall_seconds > 0;
        auto due = w.silent_since + std::chrono::seconds(link.stall_seconds);
        if (may_notice)
            wait = static_cast<int>(std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count()));
        int r = port_read_some(link.port.com_handle, p + got, n - got, wait);
        tell_input_taken(link);
        if (r > 0 && w.sifting) {
            sift(w, p + got, r);
            got += r;
            if (may_notice && std::chrono::steady_clock::now() >= due)
                give_notice(link, false);
            continue;
        }
        if (r > 0) {
            got += r;
            w.silent_since = std::chrono::steady_clock::now();
            w.notice_given = false;
            continue;
        }
        if (may_notice && std::chrono::steady_clock::now() >= due)
            give_notice(link, r < 0);
        if (r < 0)
            break;
    }
    return got;
}

// What the unit sends between its replies (position sentences) ends its lines
// with a line feed.
constexpr unsigned char sentence_end = '\n';

void drain_stale_input(unit_link& link)
{
    port_discard_input(link.port.com_handle);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_limit_ms);
    auto last_chance = until + std::chrono::milliseconds(drain_limit_ms);
    // Until the line is quiet for a moment; a unit that never pauses is left
    // at the end of a sentence, so that the question goes out between two
    // and its reply is not appended to a sentence's tail.
    unsigned char b = 0;
    while (port_read_some(link.port.com_handle, &b, 1, quiet_ms) > 0) {
        note_unasked_bytes(link);
        if (link.wait.sifting)
            sift(link.wait, &b, 1);  // what came instead of the reply, for the notice
        auto now = std::chrono::steady_clock::now();
        if ((now >= until && b == sentence_end) || now >= last_chance)
            return;
    }
    note_quiet_line(link);
}
