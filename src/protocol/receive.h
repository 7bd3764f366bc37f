// SPDX-License-Identifier: GPL-2.0-or-later
// The routines that read what the unit sends. Each reads one byte per read
// call from the link's port; "a read that yields no byte" is a failed read or
// a hang-up. (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

/// The unit's acknowledgement.
constexpr char ack_byte = 'K';

/// Tells the user that the reply named `what` ("status reply", "I2C memory
/// at 1f8") was lost, and that the port is closed: the console closes it when
/// the command returns. Returns outcome::reply_lost, for the caller to hand on.
outcome report_lost_reply(const unit_link& link, const char* what);

/// Reads a reply line: ends after a line feed followed by a carriage return
/// (the text before them is kept, NUL-ended) or after 65 bytes (the first 63
/// kept). A read that yields no byte closes the port and returns 0, the
/// buffer unterminated; else returns 1. `ended`, when given, tells whether
/// the line ended at its line end rather than at the limit.
int get_line(unit_link& link, char* buf, bool* ended = nullptr);

/// The unit's own reply in a line that get_line read whole: GPS sentences end
/// with CR LF and the unit's replies with LF CR, so what runs into a reply
/// from a sentence ends at the last CR LF and is cut off. nullptr when what
/// is left still holds a '$' or a ',', which no reply holds: a sentence.
const char* reply_text(const char* line);

/// Reads an acknowledgement reply of up to 8 bytes, ending at the first `K`,
/// NUL-ended. Reopens the port after every byte but the first, paced after a
/// read that yields nothing. Read failures are not examined:
/// the byte held from before is stored again.
void get_ack_reply(unit_link& link, char* buf);

/// Prints "Len is %d", then reads `len` bytes into buf with a trace line for
/// each, NUL-ends them, and reads and drops two more. A read that yields no
/// byte closes the port and returns 0, the buffer unterminated; else returns 1.
int get_cmd_l(unit_link& link, char* buf, int len);

/// The lines get_cmd_l prints, for a text of `len` bytes read another way.
void print_cmd_l_trace(const char* buf, int len);

/// Reads one byte. outcome::done if it is `K`; otherwise prints the error and
/// returns outcome::refused, or outcome::reply_lost when nothing came. The
/// caller then sends nothing more to the unit: the program ends.
outcome expect_k(unit_link& link);

/// Reads exactly 65 bytes (a page and its check byte) and NUL-ends them. Read
/// failures are not examined: the byte held from before is stored again.
void get_page_reply(unit_link& link, char* buf);

/// Reads until the wanted byte comes, dropping all before it. After a read
/// that yields nothing it reopens the port, paced (serial/com_port.h).
void wait_for_char(unit_link& link, char wanted);
