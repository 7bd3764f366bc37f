// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/inprocess_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using clock_point = inprocess_line::clock_point;

// The line that the entries without a handle (the clock, a reason) speak
// of: the one attached last. A test has one line at a time.
inprocess_line* current = nullptr;

inprocess_line* line_of(port_handle h)
{
    // The handle is the line's address, so the line must outlive each use of its handle.
    return h == port_invalid_handle ? nullptr : reinterpret_cast<inprocess_line*>(h);
}

port_handle handle_of(inprocess_line& line)
{
    return reinterpret_cast<port_handle>(&line);
}

// The unit does what is due by the line's now; what it sent joins what comes.
void run_unit(inprocess_line& line)
{
    if (!line.unit)
        return;
    // Each byte the unit sends carries the time from which it can be read; line_read_some holds it
    // back until then.
    sim_run_until(*line.unit, line.now);
    for (auto& b : line.unit->to_host)
        line.coming.push_back(b);
    line.unit->to_host.clear();
    if (line.unit->hung_up)
        line.gone = true;  // the unit closed its end: the line is gone for good
}

// When the next byte can be on the program's side: one has come, or the
// unit has something to do.
clock_point next_event(const inprocess_line& line)
{
    // max() stands for never: nothing is on its way, and no unit is there to send more.
    clock_point t = line.coming.empty() ? clock_point::max() : line.coming.front().first;
    if (line.unit && !line.unit->hung_up)
        t = std::min(t, sim_next_event(*line.unit));
    return t;
}

port_handle line_open(const char*)
{
    inprocess_line& line = *current;
    ++line.opens;
    // An open at or after back_at ends the hang-up; earlier ones fail.
    if (line.gone && line.now >= line.back_at)
        line.gone = false;
    if (line.gone || line.opens_refused) {
        ++line.failed_opens;
        // Opens that fail again and again with no time between them spin:
        // the test fails, and the line comes back to end the wait.
        line.spun = line.now == line.last_failed_open ? line.spun + 1 : 0;
        // Set after the comparison above. The count grows only while the clock stands still; a
        // sleep of 1 ms between two opens puts it back to 0.
        line.last_failed_open = line.now;
        if (line.spun == 1000) {
            ADD_FAILURE() << "1000 failed opens without a pause between them";
            line.gone = line.opens_refused = false;
        }
        return port_invalid_handle;
    }
    return handle_of(line);
}

bool line_get_settings(port_handle h, line_settings* s)
{
    if (!line_of(h))
        return false;
    *s = line_settings{};
    // The answer is fixed: line_set_settings stores nothing that could change it.
    s->baud_rate = unit_baud_rate;
    s->data_bits = 8;
    s->stop_bits = 1;
    s->raw = true;
    return true;
}

bool line_set_settings(port_handle h, const line_settings*)
{
    return line_of(h) != nullptr;
}

void line_raise_dtr(port_handle)
{
}

// Never waits in real time, but moves the line's clock. With a limit of 100 ms, a byte due in 30
// moves it by 30 and is returned; one due in 150 moves it by 100 and gives 0. A line that is gone
// gives -1.
int line_read_some(port_handle h, void* buf, int n, int ms)
{
    inprocess_line* line = line_of(h);
    if (!line)
        return -1;
    clock_point deadline = ms < 0 ? clock_point::max() : line->now + std::chrono::milliseconds(ms);
    for (;;) {
        run_unit(*line);
        int ready = 0;
        // A lump above 0 caps what one read returns: with 3, ten bytes due take four reads.
        int most = line->lump > 0 ? std::min(n, line->lump) : n;
        while (ready < most && !line->coming.empty() && line->coming.front().first <= line->now) {
            static_cast<std::uint8_t*>(buf)[ready++] = line->coming.front().second;
            line->coming.pop_front();
        }
        if (ready > 0)
            return ready;
        // Asked after the bytes, so those already due when the line went are still delivered.
        if (line->gone)
            return -1;
        clock_point next = next_event(*line);
        // Nothing is to come and no limit was set: a real read would block for good, so the test
        // is told through `stuck`.
        if (next == clock_point::max() && deadline == clock_point::max()) {
            line->stuck = true;
            return -1;
        }
        if (next > deadline) {
            line->now = deadline;
            return 0;
        }
        // An event that was due earlier must not turn the clock back.
        line->now = std::max(line->now, next);
    }
}

bool line_input_taken()
{
    return false;
}

void line_discard_input(port_handle h)
{
    inprocess_line* line = line_of(h);
    if (!line)
        return;
    // What the unit has sent by now is dropped as well; bytes due later stay.
    run_unit(*line);
    while (!line->coming.empty() && line->coming.front().first <= line->now)
        line->coming.pop_front();
}

bool line_write(port_handle h, const void* buf, int n)
{
    inprocess_line* line = line_of(h);
    if (!line || line->gone)
        return false;
    line->written.append(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (line->unit) {
        // The unit first catches up to now, so the new bytes meet it in its present state.
        run_unit(*line);
        sim_take_from_host(*line->unit, static_cast<const std::uint8_t*>(buf), n);
    }
    // Called once the bytes are recorded and the unit has them, so it can look at `written` and
    // answer by line_send.
    if (line->on_write)
        line->on_write(*line);
    return true;
}

const char* line_last_write_reason()
{
    return "the in-process line is gone";
}

void line_close(port_handle)
{
}

void line_sleep_ms(int ms)
{
    // Only the clock moves; the unit catches up at the next read, write or discard.
    current->now += std::chrono::milliseconds(std::max(ms, 0));
}

std::chrono::steady_clock::time_point line_now()
{
    return current->now;
}

// Filled by position, so the order must follow the members of port_ops.
const port_ops line_ops = {
    line_open,          line_get_settings, line_set_settings,      line_raise_dtr, line_read_some, line_input_taken,
    line_discard_input, line_write,        line_last_write_reason, line_close,     line_sleep_ms,  line_now,
};

}  // namespace

void attach_line(unit_link& link, inprocess_line& line, const char* name)
{
    // Must be set before the entries without a handle are called, since they find their line
    // through it.
    current = &line;
    attach_port(link.port, &line_ops, handle_of(line), name, name);
    // Taken from the line's own clock, the one line_now gives.
    link.port.last_reopen = line.now;
}

void attach_unit(inprocess_line& line, sim_unit& u)
{
    std::string error;
    sim_begin_in_process(u, line.now, error);
    line.unit = &u;
}

void line_send(inprocess_line& line, const std::string& bytes, int after_ms)
{
    clock_point at = line.now + std::chrono::milliseconds(after_ms);
    if (!line.coming.empty())
        at = std::max(at, line.coming.back().first);
    for (char c : bytes)
        line.coming.emplace_back(at, static_cast<std::uint8_t>(c));
}

void line_hang_up(inprocess_line& line, int back_after_ms)
{
    line.gone = true;
    // A negative back_after_ms puts back_at beyond any time the clock reaches.
    line.back_at =
        back_after_ms < 0 ? inprocess_line::clock_point::max() : line.now + std::chrono::milliseconds(back_after_ms);
}

double line_seconds(const inprocess_line& line, inprocess_line::clock_point since)
{
    return std::chrono::duration<double>(line.now - since).count();
}
