// SPDX-License-Identifier: GPL-2.0-or-later
// The frames the program sends to the unit. The build_ functions are pure:
// they fill `out` and return the frame's length. The send_ and mem_ functions
// build in the link's cmdstr and write the frame with one write, whose outcome
// they check, once the reader knows where the unit's output stands; each
// names its reply's form to the reader first (protocol/unit_output_reader.h).
// The frames' bytes, replies and names are their exchanges' (protocol/exchanges.h).
// (Terms: src/glossary.md.)
#pragma once

#include "protocol/exchanges.h"
#include "protocol/link.h"
#include "protocol/unit_output_reader.h"

/// W frame: word address bits 0-7, bits 8-11, the 64 bytes, check byte (sum
/// of every byte between the command byte and it, mod 256).
int build_code_page(unsigned char* out, int word_address, const unsigned char* data);
/// X frame: word address bits 0-7, a 0, the 64 bytes, check byte.
int build_eeprom_page(unsigned char* out, int word_address, const unsigned char* data);
/// R frame: word address bits 0-7, bits 8-11, check byte.
int build_page_read(unsigned char* out, int word_address);
/// I frame: address bits 8-15, bits 0-7, data bits 0-7.
int build_mem_write(unsigned char* out, int address, int data);
/// J frame: address bits 8-15, bits 0-7.
int build_mem_read(unsigned char* out, int address);

/// Writes `length` bytes, all or part of the frame named `what` ("W frame of
/// code page 2A"). A write that fails or is cut short is told with the
/// system's reason: outcome::write_failed, and the caller sends nothing more
/// for its command.
outcome send_bytes(unit_link& link, const void* bytes, int length, const char* what);

/// Opens a port closed by a lost reply again first (when it cannot, says so
/// and what to do: outcome::write_failed, nothing sent). Then waits until the
/// reader knows where the unit's output stands (a port that fails meanwhile
/// goes on: the write and the reads tell what befell it), names the reply's
/// form, and writes the frame in cmdstr through send_bytes.
outcome send_frame(unit_link& link, int length, const char* what, reply_form form);

/// The send_ functions write their frame through send_frame, naming the
/// reply its exchange draws (a one-byte command: its byte's exchange, B as F
/// sends it): write_failed after a failed write, told.
outcome send_byte_command(unit_link& link, char command);
outcome send_code_page(unit_link& link, int word_address, const unsigned char* data);
outcome send_eeprom_page(unit_link& link, int word_address, const unsigned char* data);
outcome send_page_read(unit_link& link, int word_address);

/// Sends the one-byte frame of exchange `kind` (C's loader request), without
/// a message when the write fails: for the waits that reopen a lost port and
/// send again. False when it failed.
bool try_byte_command(unit_link& link, exchange_kind kind);

/// A reply as the reader framed it, once taken.
struct taken_reply {
    int length = 0;
    std::uint8_t bytes[reply_limit] = {};
};

/// Sends the frame in cmdstr (`length` bytes, `what` as send_frame) and
/// takes its reply of form `form`. A doubtful exchange is asked again, where
/// the place is known, until two readings agree in every examined byte, at
/// most 5 exchanges; a page reply whose
/// acknowledgement is a refusal is taken as it came. `after_sending` (when
/// not nullptr) is printed once the first frame went out. outcome::done with
/// `out`; write_failed, told; reply_lost when a read yielded nothing, not told
/// (`out` then holds what of the reply came); doubtful when no reply could
/// be taken, not told. `confirm`: even a clean reading is taken only once
/// another agrees with it in full.
outcome ask(unit_link& link, int length, const char* what, reply_form form, taken_reply* out,
            const char* after_sending = nullptr, bool confirm = false);

/// ask() for the one-byte frame of exchange `kind`, with its reply form and
/// its confirmation (exchange::confirm).
outcome ask_byte_command(unit_link& link, exchange_kind kind, taken_reply* out, const char* after_sending = nullptr);

/// Sends an I frame and takes the two bytes that answer it, framed as the
/// unit's I trailer; the last is left in cmdstr[0]. A doubtful exchange sends
/// the frame again (it writes the same byte). outcome::done; write_failed
/// after a failed write; reply_lost, after report_lost_reply, when they did
/// not come: the port failed or the unit hung up; or doubtful, after
/// report_talking_line, when no reply could be taken.
outcome mem_write_byte(unit_link& link, int address, int data);

/// Sends a J frame and takes the eight bytes that answer it into `block`, as
/// they came, and the two further bytes, the last left in cmdstr[0]. A
/// doubtful exchange is asked again until two readings agree in all eight
/// bytes. outcome::done; write_failed after a failed write; reply_lost, after
/// report_lost_reply, when not all came; or doubtful, after
/// report_talking_line, when no two readings agreed. `block` must then not be
/// used.
outcome mem_read_block(unit_link& link, int address, unsigned char block[8]);

/// Sends the R frame for `word_address` and takes the page reply into
/// respstr (65 bytes, NUL-ended) and its acknowledgement, as get_page_reply
/// and expect_k have always taken them, asked again while doubtful.
/// outcome::done; write_failed; refused, after expect_k's message, when the
/// acknowledgement is no `K`; reply_lost, after expect_k's message, when
/// nothing came; doubtful after report_talking_line naming the wait in
/// progress.
outcome read_flash_page(unit_link& link, int word_address);
