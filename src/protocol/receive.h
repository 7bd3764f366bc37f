// SPDX-License-Identifier: GPL-2.0-or-later
// The routines that take the unit's replies. Every byte comes through the
// link's reader of the unit's output (protocol/unit_output_reader.h): a reply
// is the one the reader frames for the exchange in flight, whose form was
// named when its frame went out (protocol/frames.h); "a read that yields no
// byte" is a failed read or a hang-up. (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

/// Tells the user that the reply named `what` ("status reply", "I2C memory
/// at 1f8") was lost, and that the port is closed. It closes nothing itself:
/// the outcome goes up unchanged to the console, which closes the port when
/// the command returns, the one place that closes it after a lost reply or a
/// failed write (console/command_table.cpp); the next frame opens it again
/// (send_frame). Returns outcome::reply_lost, for the caller to hand on.
outcome report_lost_reply(const unit_link& link, const char* what);

/// Tells the user that `what` could not be told from the unit's GPS output,
/// that nothing was taken, and what to do. Touches no port. Returns
/// outcome::doubtful, for the caller to hand on.
outcome report_talking_line(const unit_link& link, const char* what);

/// Reads until the exchange in flight has its verdict, then takes what the
/// port holds already, so that a reply that runs on is seen before it is
/// taken. outcome::done: the reader holds the verdict (answered, or lost);
/// reply_lost when a read failed first, nothing told (the reply framed so
/// far, if any, is still the reader's).
outcome await_reply(unit_link& link);

/// Takes the acknowledgement reply of the exchange in flight (up to 8 bytes,
/// ending at the first `K`) into buf, NUL-ended, and then makes the reopens
/// this routine has always made, one after each byte but the first, so that
/// the reader frames the reply whole first. outcome::done when it was framed
/// clean; doubtful when it was not (buf holds what was framed, or nothing);
/// reply_lost when a read yielded nothing: as ever, each such read counts as
/// one of the 8 bytes and stores the byte held from before, followed by a
/// paced reopen. Prints nothing.
outcome get_ack_reply(unit_link& link, char* buf);

/// Takes the one-byte acknowledgement of the exchange in flight. outcome::done
/// for a clean `K`. Any other byte: "Error: Expcting 'K', got %x: %c" and
/// outcome::refused. Nothing: the same message with 0, then that nothing
/// came, and outcome::reply_lost. A `K` that could not be told from the GPS
/// output, or none framed: report_talking_line, naming the wait in progress,
/// and outcome::doubtful. The caller sends nothing more to the unit.
outcome expect_k(unit_link& link);

/// Prints what get_cmd_l has always printed for a text of `len` bytes:
/// "Len is %d", then a trace line for each byte.
void print_cmd_l_trace(const char* buf, int len);

/// Reads until the reader tells the byte `wanted` outside every reply: `!`
/// as the power-on signal (a lone `!`, no `!` sentence), `$` as the start of
/// a sentence since the last power-on signal (or reopen), though it came in
/// the same read. What comes before it goes through the reader too. After a
/// read that yields nothing it reopens the port, paced (serial/com_port.h).
void wait_for_char(unit_link& link, std::uint8_t wanted);
