// SPDX-License-Identifier: GPL-2.0-or-later
// Every read of the unit's replies goes through here: the console is flushed
// first, and a wait on a silent unit is told once, without ever giving up.
// (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

/// Names what the reads that follow wait for, and what the user can do, for
/// the one notice printed when nothing has come from the unit for the stall
/// period: "(nothing from PORT for 10 s: waiting for WHAT; ADVICE)". Both are
/// copied. `what` nullptr: the reads that follow give no notice (the monitor).
/// Waits for nothing itself: it starts the silence the notice counts.
void name_wait(unit_link& link, const char* what, const char* advice);

/// Like name_wait, for a wait that sifts what it wants out of other traffic
/// (a signal byte among other bytes, a reply among GPS sentences, a status
/// line that must say OK): the bytes that come do not restart the stall
/// period, only the next name_wait does. When bytes came, the notice says
/// what came instead: "(waiting for WHAT on PORT for 10 s: only GPS sentences
/// arrive; BUSY_ADVICE)", `others` naming the bytes that are no GPS sentence
/// ("status replies that do not say OK"). `busy_advice` nullptr: `advice`.
void name_sifting_wait(unit_link& link, const char* what, const char* advice, const char* others,
                       const char* busy_advice);

/// Reads exactly n bytes from the link's port, waiting as long as it takes, like
/// port_read; flushes the console before it waits. Returns n, or fewer when
/// the port failed or hung up before all came.
int read_port(unit_link& link, void* buf, int n);

/// Drops what the unit sent before the question that is about to be asked:
/// the input waiting on the port, and whatever still arrives until the line
/// has been quiet for a moment. A unit that never pauses is read for a second
/// and then to the end of its sentence (two seconds at most).
void drain_stale_input(unit_link& link);
