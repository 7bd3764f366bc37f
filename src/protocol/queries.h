// SPDX-License-Identifier: GPL-2.0-or-later
// The queries that the unit answers with a reply line: the status query that
// comes before every command that needs the GPS running, and the version and
// model queries of the device check. (Terms: src/glossary.md.)
#pragma once

#include "protocol/exchanges.h"
#include "protocol/link.h"

/// The advice of a wait on a reply line that does not come.
constexpr char no_answer_advice[] =
    "the unit does not answer: is it in its running firmware? Switch it off and on again. Ctrl-C stops.";

/// Asks the one-byte query of exchange `kind` (asked again while doubtful),
/// its messages naming the reply as the exchange does, and puts its reply
/// line into respstr, the text before its line end; `text` points there, or
/// is nullptr when no line end came within 65 bytes (the first 63 are kept).
/// outcome::done; write_failed; reply_lost, after report_lost_reply, when
/// the read failed (the console closes the port); or doubtful, after
/// report_talking_line, when no reply could be taken.
outcome query_line(unit_link& link, exchange_kind kind, const char** text);

/// Sends the status query until a reply line begins with "OK". outcome::done,
/// or what query_line gave when it failed.
outcome wait_for_status(unit_link& link);
