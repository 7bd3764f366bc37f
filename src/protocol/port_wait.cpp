// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/port_wait.h"

#include "base/console_output.h"
#include "base/program_end.h"
#include "serial/port.h"
#include "serial/port_diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

using input_clock = std::chrono::steady_clock;  // as the port's clock (port_now) tells it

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
    w.came_others = false;
    w.named_in = link.command_number;
    w.others_text[0] = 0;
    std::snprintf(w.bytes_text, sizeof w.bytes_text, "%s", "bytes that begin no GPS sentence");
    std::snprintf(w.busy_advice_text, sizeof w.busy_advice_text, "%s", w.advice_text);
    w.silent_since = port_now(link.port);
    reader_clear_tally(link.input.reader);
}

void name_sifting_wait(unit_link& link, const char* what, const char* advice, const char* others,
                       const char* busy_advice)
{
    name_wait(link, what, advice);
    wait_notice& w = link.wait;
    w.sifting = true;
    std::snprintf(w.bytes_text, sizeof w.bytes_text, "%s", others);
    std::snprintf(w.busy_advice_text, sizeof w.busy_advice_text, "%s", busy_advice ? busy_advice : w.advice_text);
}

void name_query_wait(unit_link& link, const char* what, const char* advice, const char* other_replies,
                     const char* busy_advice)
{
    name_sifting_wait(link, what, advice, "bytes that begin no GPS sentence", busy_advice);
    std::snprintf(link.wait.others_text, sizeof link.wait.others_text, "%s", other_replies);
}

void note_other_reply(unit_link& link)
{
    link.wait.came_others = true;
}

static void give_notice(unit_link& link, bool port_failed)
{
    wait_notice& w = link.wait;
    const output_tally& t = link.input.reader.tally;
    // The notice may break into a message that has no line feed yet; the
    // console was flushed before the wait.
    console_end_line();
    // Other programs that have the port open are named whether or not they
    // are the cause: one that reads the port may take a reply before this
    // program sees it, and leave no other trace.
    std::string who = port_other_holders(link.port.port_path);
    std::string also = who.empty() ? ""
                                   : std::string(link.port.port_name) + " is also open in process" +
                                         (who.find(',') != std::string::npos ? "es " : " ") + who + "; ";
    // What came, as the reader told it: GPS output with its checks right,
    // lines of a sentence's form without them, replies that do not carry what
    // is awaited, and bytes that begin nothing. Bytes that came before the
    // reader found its place, where GPS output came after it, were the rest
    // of what the program came in on.
    bool sentences = t.sentences + t.packets > 0;
    long stray = sentences || t.lines > 0 ? t.other_bytes - t.unplaced_bytes : t.other_bytes;
    std::string came;
    auto add = [&came](const char* what) { came += (came.empty() ? "" : " and ") + std::string(what); };
    if (sentences)
        add("GPS sentences");
    if (t.lines > 0)
        add("GPS sentences without a right checksum");
    if (w.came_others && w.others_text[0])
        add(w.others_text);
    if (stray > 0)
        add(w.bytes_text);
    // Bytes with no pause and no item among them leave no place to send a frame.
    const char* stuck = w.seeking_place && !link.input.reader.place_known && !sentences && t.lines == 0
                            ? ", without a pause: nothing can be sent yet"
                            : "";
    if (!came.empty())
        std::printf("(waiting for %s on %s for %d s: only %s arrive%s; %s%s)\n", w.awaited, link.port.port_name,
                    link.stall_seconds, came.c_str(), stuck, also.c_str(), w.busy_advice_text);
    else
        std::printf("(nothing from %s for %d s: waiting for %s; %s%s%s)\n", link.port.port_name, link.stall_seconds,
                    w.awaited, also.c_str(),
                    port_failed ? "the port itself fails: is the adapter still plugged in? " : "", w.advice_text);
    flush_console();
    w.notice_given = true;
}

// Told once a run: another process reads the unit's port and took bytes that
// were for this program (gpsd, ModemManager probing a new adapter, a
// forgotten terminal). Only on that evidence: holders that take nothing (the
// other side of a pseudo-terminal, a monitor) do no harm.
static void tell_input_taken(unit_link& link)
{
    if (!link.port.ops->input_taken() || link.wait.input_taken_told)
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

static int ms_until(const unit_link& link, input_clock::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - port_now(link.port)).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A port opened anew: what the reader knew of the last open tells nothing
// of where this one starts.
static void follow_port(unit_link& link)
{
    unit_input& in = link.input;
    if (in.port_generation == link.port.generation)
        return;
    in.port_generation = link.port.generation;
    reader_reset(in.reader);
    in.last_byte = port_now(link.port);
    in.quiet_told = false;
}

// One read of what has come, into `buf`, waiting at most `cap_ms` (-1: as
// long as it takes) and never past the stall notice or the quiet line that
// are due: each is given when its time comes. Every byte read goes to the
// reader. Returns what port_read_some returned.
static int read_step(unit_link& link, std::uint8_t* buf, int n, int cap_ms)
{
    wait_notice& w = link.wait;
    unit_input& in = link.input;
    follow_port(link);
    bool may_notice = w.awaited[0] && !w.notice_given && link.stall_seconds > 0;
    auto due = w.silent_since + std::chrono::seconds(link.stall_seconds);
    auto quiet_at = in.last_byte + std::chrono::milliseconds(quiet_line_ms);
    int wait = cap_ms;
    if (may_notice)
        wait = wait < 0 ? ms_until(link, due) : std::min(wait, ms_until(link, due));
    if (!in.quiet_told)
        wait = wait < 0 ? ms_until(link, quiet_at) : std::min(wait, ms_until(link, quiet_at));
    int r = link.port.ops->read_some(link.port.com_handle, buf, n, wait);
    tell_input_taken(link);
    auto now = port_now(link.port);
    const unit_output_reader& rd = in.reader;
    exchange_phase phase = rd.phase;
    int reply_length = reader_reply_progress(rd);
    bool place_known = rd.place_known;
    if (r > 0) {
        reader_feed(in.reader, buf, r);
        in.last_byte = now;
        in.quiet_told = false;
    } else if (r == 0 && !in.quiet_told && now >= quiet_at) {
        reader_quiet_line(in.reader);
        in.quiet_told = true;
    }
    // What a wait waits for is a reply, or the place a frame may go out at:
    // GPS output and other bytes are no progress, and the notice tells of
    // them. A sifting wait's silence runs from its start.
    bool progress = rd.phase != phase || reader_reply_progress(rd) > reply_length || (rd.place_known && !place_known);
    if (progress && !w.sifting) {
        w.silent_since = now;
        w.notice_given = false;
    } else if (may_notice && now >= due) {
        give_notice(link, r < 0);
    }
    return r;
}

static bool has(const unit_output_reader& r, awaited what, long signals_before)
{
    switch (what) {
    case awaited::place: return reader_may_send(r);
    case awaited::verdict: return reader_exchange_over(r) || r.phase == exchange_phase::none;
    case awaited::power_on: return r.signals > signals_before;
    case awaited::sentence_start: return r.starts_since_signal > 0;
    }
    return true;
}

bool await_input(unit_link& link, awaited what)
{
    flush_console();
    follow_port(link);
    const unit_output_reader& r = link.input.reader;
    long signals_before = r.signals;
    std::uint8_t buf[256];
    link.wait.seeking_place = what == awaited::place;
    bool got = true;
    while (got && !has(r, what, signals_before))
        got = read_step(link, buf, sizeof buf, -1) >= 0;
    link.wait.seeking_place = false;
    return got;
}

bool drop_earlier_input(unit_link& link)
{
    // What is on its way still comes: the line is read until it is quiet, for
    // one quiet span at most, so that a byte sent before the command was
    // typed is not taken for an answer to it.
    auto until = port_now(link.port) + std::chrono::milliseconds(quiet_line_ms);
    std::uint8_t buf[256];
    take_waiting_input(link);
    while (!link.input.quiet_told && port_now(link.port) < until && link.port.com_handle != port_invalid_handle)
        if (read_step(link, buf, sizeof buf, ms_until(link, until)) < 0)
            break;
    unit_input& in = link.input;
    // The signal of the program's own restart answers this command; '$'
    // bytes after it count on.
    // A `!` the span ended on, with nothing after it yet, is the signal too.
    const unit_output_reader& r = in.reader;
    bool lone_bang = r.held_length == 1 && r.held[0] == signal_or_sentence;
    bool kept = in.restart_sent && (r.signals > in.signals_at_restart || lone_bang);
    long starts = lone_bang ? 0 : in.reader.starts_since_signal;
    in.restart_sent = false;
    reader_reset(in.reader);
    reader_clear_tally(in.reader);
    if (kept)
        in.reader.starts_since_signal = starts;
    link.wait.came_others = false;
    return kept;
}

void take_waiting_input(unit_link& link)
{
    follow_port(link);
    std::uint8_t buf[256];
    int r;
    while ((r = link.port.ops->read_some(link.port.com_handle, buf, sizeof buf, 0)) > 0) {
        reader_feed(link.input.reader, buf, r);
        link.input.last_byte = port_now(link.port);
        link.input.quiet_told = false;
    }
}

int read_port(unit_link& link, void* buf, int n)
{
    flush_console();
    auto* p = static_cast<std::uint8_t*>(buf);
    int got = 0;
    while (got < n) {
        int r = read_step(link, p + got, n - got, -1);
        if (r < 0)
            break;
        got += r;
    }
    return got;
}

bool pause_reading(unit_link& link, int ms)
{
    flush_console();
    auto until = port_now(link.port) + std::chrono::milliseconds(ms);
    std::uint8_t buf[256];
    while (port_now(link.port) < until) {
        if (read_step(link, buf, sizeof buf, ms_until(link, until)) < 0) {
            link.port.ops->sleep_ms(ms_until(link, until));  // a lost port: the pause all the same
            return false;
        }
    }
    return true;
}
