// SPDX-License-Identifier: GPL-2.0-or-later
// Each exchange with the unit, described once: its frame's first byte and
// length, the form of its reply and that form's length, what of the reply is
// examined, the trailer the reader learns for it, the name its messages use
// and the text of its wait. The reader (protocol/unit_output_reader.h) frames
// replies by their form; the frames, the queries and the commands above take
// bytes, lengths and texts from here. (Terms: src/glossary.md.)
#pragma once

#include "image/hex_loader.h"

#include <cstdint>

/// The unit's acknowledgement.
constexpr char ack_byte = 'K';

/// What the frame in flight draws from the unit.
enum class reply_form : std::uint8_t {
    none,       // nothing (the restart command)
    ack,        // one byte, `K` when taken (W, X, the loader request of F)
    ack_reply,  // up to 8 bytes, ending at the first `K` (the loader request of C, the Z write)
    mem_write,  // two bytes, the form's trailer (I)
    mem_read,   // 8 bytes of memory and the form's two-byte trailer (J)
    line,       // a line ended by LF CR, at most 65 bytes with them (?, V, M)
    text,       // 40 bytes of text and the form's two-byte trailer (the text query T)
    page,       // 65 bytes of a page reply, then its acknowledgement byte (R)
};

/// A page reply: the page's bytes and their check byte; the acknowledgement follows.
constexpr int page_reply_length = page_size + 1;
/// A page frame: the command byte, two address bytes, the page, its check byte.
constexpr int page_frame_length = 3 + page_size + 1;
/// An acknowledgement reply ends at its first `K`, or after this many bytes.
constexpr int ack_reply_limit = 8;
/// A reply line ends by LF CR within this many bytes.
constexpr int line_reply_limit = 65;
/// The bytes of the unit's own text, before its trailer.
constexpr int text_length = 40;
/// The I2C memory bytes of a J reply, before its trailer.
constexpr int mem_read_length = 8;
/// The two bytes the unit chooses that end an I, J or T reply.
constexpr int trailer_length = 2;
/// The longest reply: the page reply and its acknowledgement.
constexpr int reply_limit = page_reply_length + 1;

/// How a form's reply is framed and compared.
struct reply_shape {
    /// Every byte of the reply; for an acknowledgement reply and a line, the most.
    int length;
    /// The bytes that carry the answer, compared between readings: all but a trailer.
    int examined;
    /// Where the reader keeps the trailer it learns for the form; -1: none.
    int trailer;
};

/// The forms whose replies end with a trailer that the reader learns.
constexpr int learned_trailer_count = 3;

/// By reply_form.
constexpr reply_shape reply_shapes[] = {
    {0, 0, -1},                                              // none
    {1, 1, -1},                                              // ack
    {ack_reply_limit, ack_reply_limit, -1},                  // ack_reply
    {trailer_length, trailer_length, 0},                     // mem_write: all trailer, all examined
    {mem_read_length + trailer_length, mem_read_length, 1},  // mem_read
    {line_reply_limit, line_reply_limit, -1},                // line
    {text_length + trailer_length, text_length, 2},          // text
    {page_reply_length + 1, page_reply_length + 1, -1},      // page
};

constexpr const reply_shape& shape_of(reply_form f)
{
    return reply_shapes[static_cast<int>(f)];
}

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

/// The exchanges, one row each in `exchanges`.
enum class exchange_kind : std::uint8_t {
    loader_request,    // B of F: its K starts the loader
    loader_entry,      // B of C: asked until its reply holds K
    status_query,      // ?
    version_query,     // V
    model_query,       // M
    text_query,        // T, the command 1
    restart,           // 0
    code_page,         // W of F
    eeprom_page,       // X of F
    page_read,         // R, of F's verification and of the command R
    first_page_write,  // W of Z, to word address 0
    mem_write,         // I
    mem_read,          // J
};

/// One exchange. The texts are printf formats of one int, the exchange's
/// number where it has one (a page, an I2C memory address), for the messages
/// and notices that name it.
struct exchange {
    char frame_byte;
    int frame_length;
    reply_form form;
    /// Even a clean reading is taken only once another agrees with it in
    /// full: a stray byte before a reply line becomes its first, and a
    /// version or model must not be taken from it.
    bool confirm;
    /// The frame, as a failed write names it: "J frame for I2C memory at %x".
    const char* frame_name;
    /// What the wait on its reply waits for, as its command names it for the
    /// stall notice. A frame sent under no wait of its command's names its
    /// own from frame_name ("the unit's reply to the FRAME"); nullptr: its
    /// commands name none.
    const char* awaited;
    /// The reply, as the message of its loss names it; nullptr: not told so.
    const char* lost_name;
    /// The reply, as the message names it when it could not be told from the
    /// GPS output; nullptr: what the wait in progress awaits.
    const char* hidden_name;
};

/// By exchange_kind.
extern const exchange exchanges[];

inline const exchange& exchange_of(exchange_kind k)
{
    return exchanges[static_cast<int>(k)];
}

/// The exchange of a one-byte frame (B as F sends it); nullptr when none.
const exchange* byte_exchange(char frame_byte);

/// One of an exchange's texts with its number filled in.
struct exchange_text {
    char text[96];
};
exchange_text exchange_named(const char* format, int number = 0);
