// SPDX-License-Identifier: GPL-2.0-or-later
// Every read of the port goes through here, and every byte read goes through
// the link's reader of the unit's output: the console is flushed first, the
// quiet line is measured and told to the reader, and a wait on a silent unit
// is told once, without ever giving up. (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

/// No byte for this long is a quiet line: longer than a USB adapter's
/// latency timer (16 ms) and a UART FIFO's hold (4 character times), with
/// room for a unit or an adapter held up by a busy machine. It only finds the
/// place in the unit's output after an open, a reopen or a doubtful exchange;
/// no reply is ever taken or sent by it.
constexpr int quiet_line_ms = 100;

/// Names what the reads that follow wait for, and what the user can do, for
/// the one notice printed when nothing has come from the unit for the stall
/// period: "(nothing from PORT for 10 s: waiting for WHAT; ADVICE)". Both are
/// copied. `what` nullptr: the reads that follow give no notice (the monitor).
/// Waits for nothing itself: it starts the silence the notice counts, and
/// what came (the reader's tally) is counted from here.
void name_wait(unit_link& link, const char* what, const char* advice);

/// Like name_wait, for a wait that sifts what it wants out of other traffic
/// (the power-on signal among other bytes, the first sentence among other
/// bytes): the bytes that come do not restart the stall period, only the
/// next name_wait does. When bytes came, the notice says what came instead,
/// as the reader tells it: "(waiting for WHAT on PORT for 10 s: only GPS
/// sentences arrive; BUSY_ADVICE)", `others` naming the bytes that begin no
/// item ("bytes that are no power-on signal"). `busy_advice` nullptr: `advice`.
void name_sifting_wait(unit_link& link, const char* what, const char* advice, const char* others,
                       const char* busy_advice);

/// Like name_sifting_wait, for queries asked until a reply carries what they
/// want (a status reply that says OK): `other_replies` names the replies that
/// came and do not, once note_other_reply told of one.
void name_query_wait(unit_link& link, const char* what, const char* advice, const char* other_replies,
                     const char* busy_advice);

/// Tells the query wait that a reply came that does not carry what it wants:
/// its notice names them among what came instead.
void note_other_reply(unit_link& link);

/// What a wait on the unit's output waits for.
enum class awaited {
    place,           // the reader knows where the unit's output stands: a frame may go out
    verdict,         // the exchange in flight is answered, or lost
    power_on,        // one more power-on signal than when the wait began
    sentence_start,  // a `$` that began a sentence since the last power-on signal (or reopen)
};

/// Reads and hands every byte to the reader, telling it of each quiet line,
/// until it has what is awaited. False when a read failed (the port failed,
/// hung up, or is closed) before: the caller decides what follows.
bool await_input(unit_link& link, awaited what);

/// Hands the reader what the port holds already, without waiting: the bytes
/// that came with a reply are seen before it is taken.
void take_waiting_input(unit_link& link);

/// Takes what waits on the port, and what comes until the line is quiet (for
/// one quiet span at most), and forgets it: the reader starts afresh, as
/// after an open, and its tally is cleared. For a wait whose answer must come
/// after it began (a power-on signal that came before B or C was typed, by a
/// unit switched on already, is no answer to the one asked for; a unit
/// switched on within that span must be switched on again). But a power-on
/// signal that followed the program's own restart frame, with no B or C
/// since, answers it: true then, the `$` bytes after it still counted.
bool drop_earlier_input(unit_link& link);

/// Reads exactly n bytes from the link's port, raw, waiting as long as it
/// takes, like port_read; each also goes through the reader. Flushes the
/// console before it waits. Returns n, or fewer when the port failed or hung
/// up before all came. For the monitor, which copies everything.
int read_port(unit_link& link, void* buf, int n);

/// Waits `ms` milliseconds reading, as a pause between two frames: what comes
/// goes through the reader, and a quiet line is told. False when a read failed.
bool pause_reading(unit_link& link, int ms);
