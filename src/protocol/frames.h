// SPDX-License-Identifier: GPL-2.0-or-later
// The frames the program sends to the unit. The build_ functions are pure:
// they fill `out` and return the frame's length. The send_ and mem_ functions
// build in the link's cmdstr and write the frame with one write, whose outcome
// they check. (Terms: src/glossary.md.)
#pragma once

#include "protocol/link.h"

// Command bytes of the frames.
constexpr char frame_loader_request = 'B';  // enter the loader; answered with K
constexpr char frame_status_query = '?';    // reply line, "OK..." once the GPS answers
constexpr char frame_version_query = 'V';   // reply line: firmware version in decimal
constexpr char frame_model_query = 'M';     // reply line: model as a hex digit at index 5
constexpr char frame_text_query = 'T';      // 40 bytes of text and two more
constexpr char frame_restart = '0';         // restart; nothing comes back
constexpr char frame_code_page = 'W';       // 64 bytes into program memory; answered with K
constexpr char frame_eeprom_page = 'X';     // 64 bytes into the data EEPROM; answered with K
constexpr char frame_page_read = 'R';       // page reply of 65 bytes, then K
constexpr char frame_mem_write = 'I';       // one I2C memory byte; two bytes come back
constexpr char frame_mem_read = 'J';        // eight I2C memory bytes, then two more

constexpr int page_frame_size = 68;
constexpr int page_read_frame_size = 4;
constexpr int mem_write_frame_size = 4;
constexpr int mem_read_frame_size = 3;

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

/// The send_ functions write their frame through send_bytes: write_failed
/// after a failed write, told.
outcome send_byte_command(unit_link& link, char command);
outcome send_code_page(unit_link& link, int word_address, const unsigned char* data);
outcome send_eeprom_page(unit_link& link, int word_address, const unsigned char* data);
outcome send_page_read(unit_link& link, int word_address);

/// Sends a one-byte frame, without a message when the write fails: for the
/// waits that reopen a lost port and send again. False when it failed.
bool try_byte_command(unit_link& link, char command);

/// How a frame went out on a line that talks (see protocol/talking_line.h).
enum class talking_send {
    at_reply,      // sent; what comes next is the reply
    doubtful,      // sent, but the sentence before the reply did not end: the reply's place is lost
    no_moment,     // not sent: no moment where the reply's place is known came within 2 s
    write_failed,  // the write failed, told by send_bytes
};

/// Sends the one-byte command whose reply cannot be told from GPS text (the
/// text query, the loader request) on a line that talks; call it where
/// line_is_talking() said so.
talking_send send_byte_command_between_sentences(unit_link& link, char command);

/// Sends an I frame and reads the two bytes that answer it into cmdstr[0];
/// neither is examined. On a line that talks the frame goes out between
/// sentences and the bytes before the reply are dropped. outcome::done;
/// write_failed after a failed write; reply_lost, after report_lost_reply,
/// when they did not come: the port failed or the unit hung up; or doubtful,
/// after report_talking_line, when the GPS output left no moment.
outcome mem_write_byte(unit_link& link, int address, int data);

/// Sends a J frame, reads the eight bytes that answer it with one read into
/// cmdstr and `block`, as they came, then reads the two further bytes into
/// cmdstr[0]. On a line that talks each reply is doubtful: the block is read
/// again until two reads that stand apart from the GPS output agree, at most
/// 5 reads (on a line not yet seen quiet, but silent, one). outcome::done;
/// write_failed after a failed write; reply_lost, after report_lost_reply,
/// when not all came; or doubtful, after report_talking_line, when no two
/// reads agreed. `block` must then not be used.
outcome mem_read_block(unit_link& link, int address, unsigned char block[8]);
