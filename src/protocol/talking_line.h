// SPDX-License-Identifier: GPL-2.0-or-later
// A unit relays its GPS receiver's sentences ("$...", ended by CR LF) whenever
// its running firmware is not answering a question, and answers a question
// after the sentence it is sending. A binary reply (I2C memory bytes, the
// text of the text query, the loader's K) cannot be told from that text by
// its bytes: on a line that talks, a frame goes out only at a moment where
// its reply's place is known, and the reply counts only where it stands apart
// from the sentences around it. (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

/// Where the reply to a frame sent at the moment found will begin.
enum class reply_place {
    at_once,         // the line was quiet: the reply is the next byte
    after_sentence,  // a sentence had just begun: the reply follows its CR LF
};

/// Drops what waits on the port and tells whether the line talks: bytes were
/// waiting, or the unit sent bytes unasked within the last 1.5 s, or the line
/// has not yet been seen quiet (right after the start the first sentence may
/// still be on its way). A line seen quiet and silent that long is taken as
/// quiet, as today, at no cost.
bool line_is_talking(unit_link& link);

/// Whether the unit sent bytes unasked within the last 1.5 s: a reply read on
/// the line now is doubtful, and a read must be repeated until two agree. On
/// a line not yet seen quiet but silent all along, one reply that stands
/// apart is taken.
bool line_talked_lately(unit_link& link);

/// Tells that the unit sent bytes unasked just now (the drain before a
/// question dropped some): the line talks for the next 1.5 s.
void note_unasked_bytes(unit_link& link);

/// Tells that the line was seen quiet for a pause (the drain before a
/// question ended so).
void note_quiet_line(unit_link& link);

/// On a talking line, reads and drops the GPS output until a moment where the
/// reply to a frame sent at once has a known place: after a pause of 30 ms
/// (`at_once`), or when no more than the first 8 bytes of a sentence have
/// come (`after_sentence`: the unit is still sending it when the frame
/// arrives). False when no such moment came within 2 s. A port that fails
/// gives `at_once`: the frame's write and reads then tell what befell it.
bool await_reply_moment(unit_link& link, reply_place* place);

/// After the frame: drops the rest of the sentence that the reply follows
/// (nothing for `at_once`). False when the port failed, or the sentence did
/// not end within 2 s.
bool skip_to_reply(unit_link& link, reply_place place);

/// After a reply: true when it stands apart from the GPS output, that is, the
/// byte after it begins a sentence, or nothing comes for 30 ms, or the port
/// ends. A reply that runs on into other bytes was read from within the
/// sentences and is doubtful.
bool reply_stands_alone(unit_link& link);

/// Tells the user that `what` could not be told from the unit's GPS output
/// and what to do. Touches no port. Returns outcome::doubtful, for the caller
/// to hand on.
outcome report_talking_line(const unit_link& link, const char* what);
