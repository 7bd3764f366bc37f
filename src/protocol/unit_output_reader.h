// SPDX-License-Identifier: GPL-2.0-or-later
// The reader of everything the unit sends, fed every byte the program reads
// from the port, from open to close. It touches no port, keeps no clock and
// prints nothing: the link calls it and asks it what came.
//
// A running unit relays its GPS receiver's output whenever it is not
// answering, and answers after the item it is sending. Three things come:
//
// 1. A GPS sentence, by its form: `$` or `!`; an address of upper-case
//    letters and digits, its first a letter (5 for a talker's sentence; `P`,
//    a maker's code and up to 6 more for a proprietary one, 4 to 10 in all);
//    `,` and printable fields (0x20-0x7E but `$`, `!` and `*`), or no fields;
//    `*`; two hex digits equal to the XOR of the bytes between the first byte
//    and `*`; CR LF. At most `sentence_limit` bytes from the first to the LF:
//    NMEA 0183 allows 82, receivers send longer proprietary sentences and
//    longer GGA variants (101 bytes), and the limit only bounds how long a
//    start that never ends is held.
// 2. A binary packet: 0xB5 0x62, class, id, 16-bit little-endian payload
//    length (at most `packet_payload_limit`), the payload, and the two-byte
//    Fletcher sum of class to payload end.
// 3. The reply to the frame in flight, by its form (`reply_form`), which the
//    caller names before the frame goes out. Its bytes are framed by count
//    (or by its end mark) from its first byte and never examined here but
//    for its form; none of them is taken as the start of an item.
//
// And the power-on signal: a lone `!`, that is a `!` that no whole sentence
// address follows (the next byte cannot continue an address, or the address
// breaks off, or the line goes quiet before it is whole). A `!` that an
// address and its `,` or `*` follow begins a `!` sentence; should that break
// later, its bytes are no item, and no signal.
//
// A line with a sentence's form but no right check (its `*hh` missing, as
// NMEA lets some talkers send it, or wrong) is no item: its content is not
// trusted, and it counts for no notice as a GPS sentence. But it ends at its
// CR LF, and the place after it is known ("a line", `output_item::line`).
// Every other byte is none of these ("other bytes"): noise, a packet whose
// check differs or that is cut short, a sentence broken off.
//
// The place. The reader knows where the unit's output stands ("the place is
// known") after a whole item, a line, a reply, or a quiet line: no byte for a
// span longer than an adapter's latency timer and a FIFO's hold, which the
// caller measures and signals with reader_quiet_line. It does not know it
// after an open or reopen (reader_reset), after other bytes, or after a
// doubtful exchange. A frame goes out only where the place is known
// (reader_may_send); then at once, even while an item is coming: its reply
// follows that item.
//
// An exchange: reader_expect names the reply's form before the frame goes
// out. Three kinds of reply are read three ways.
//
// - The loader's replies (the acknowledgement of W, X, the loader request and
//   the Z write, and R's page), in the loader state: after a clean `K` to a
//   loader request the unit's loader runs, and a loader relays no GPS output
//   and sends nothing unasked. Its replies are framed by count from the first
//   byte after the frame; no item is read in them, so a page that holds a
//   sentence or a packet is a page. The loader state ends at a reset, at the
//   restart frame, or at any byte that comes while no loader frame is in
//   flight; B and C, which power the unit anew, reset the reader.
//
// - The replies that end with two bytes the unit chooses (I's two bytes,
//   J's two after its 8, T's two after its 40: the "trailer" of the form,
//   which units differ in). The reader learns each trailer from the unit, from
//   one bounded reading: the frame went out where the place was known, the
//   reply began at a place (right after the frame, or after the item or line
//   in progress or a whole item or line that followed), and after its last
//   byte came a quiet line, a whole item or a line, and nothing in between.
//   A stray byte before a reply makes its tail run on, so a shifted reading
//   is never bounded; a reading that is all the start of an item still open
//   at its end (a sentence the unit broke off) is no reading to learn from. Until its trailer is learned a form is
//   taken only from a bounded reading; other bytes where it may begin lose the exchange. Once learned, a reply may
//   begin at any byte where the reply may begin: the bytes there are the reply when, counted from there, its length
//   ends with the learned trailer; otherwise the first of them is noise (or begins an item) and the reply may begin at
//   the next. Such a reply is taken at once when it began at a place and its first byte begins no item that is still
//   open at its end (or was whole before it: memory may hold a whole packet);
//   otherwise only when it is followed by a quiet line, a whole item or a
//   line, as a bounded reading is. A bounded reading with another trailer
//   means the unit's trailers vary; so does a learned trailer of CR LF, which
//   ends every sentence: the form is read the safe way from then on, bounded
//   readings only, each doubtful until two agree. Residue: a trailer of two
//   equal bytes misses a one-byte shift where the last data byte equals them
//   (the readings agree with the shift); the cost of the safe way is a quiet
//   span or an item and a second exchange for every reply of the form.
//
// - The other replies of the running firmware (reply lines, the
//   acknowledgement of B, page replies outside the loader state) begin where
//   an item ends or where nothing was coming; a byte that begins no item
//   there is their first byte. A byte that could begin an item there (`$`,
//   `!`, 0xB5) is read both ways until the item is whole or breaks: whole, it
//   was an item and the reply is still to come; broken, its bytes are the
//   reply's and doubtful (a unit that broke into the sentence it had begun
//   sends the same bytes). Other bytes before such a reply lose the place:
//   the exchange is over, doubtful, with no reply ("lost").
//
// For every form: a reply whose bytes are all come is "answered". Bytes fed
// after it, before the next reader_expect, must be items: a byte that begins
// no item there means the reply ran on into the unit's other output
// (`ran_on`), and turns the exchange doubtful. A caller that takes a reply
// sees the bytes already received with it. A quiet line before the reply
// changes nothing (a slow unit); within a reply neither. It ends an item in
// progress: a unit sends an item in one go. A line (no right check) can hide
// a reply that does not break its form, and other bytes can be the remains of
// one: after either, the next item or line that ends with no reply framed
// loses the exchange, so that no exchange waits for a reply that went by.
//
// Only a doubtful exchange is asked again, and only where a repeat is
// harmless; its readings are kept in `reply_readings` until two agree in
// every examined byte. (Terms: src/glossary.md.)
#pragma once

#include "protocol/exchanges.h"

#include <cstdint>

/// The first byte of a sentence.
constexpr std::uint8_t sentence_mark = '$';
/// The power-on signal, or the first byte of a `!` sentence.
constexpr std::uint8_t signal_or_sentence = '!';
/// The longest sentence, its first byte to its LF.
constexpr int sentence_limit = 200;
/// The longest payload of a binary packet; receivers' navigation and
/// satellite packets stay well below it.
constexpr int packet_payload_limit = 1024;
/// Sync bytes, class, id, length and the two check bytes.
constexpr int packet_overhead = 8;
/// The most bytes an open item holds.
constexpr int item_limit = packet_payload_limit + packet_overhead;
/// Readings of one doubtful question, the first included.
constexpr int max_readings = 5;
/// The bytes a reply with a trailer is framed in while its place is sought:
/// the reply, and an item that begins at its start or follows its end.
constexpr int reply_window_limit = 2 * (item_limit + reply_limit);

/// What the reader hands to `on_item`, in the order the bytes came.
enum class output_item : std::uint8_t {
    sentence,  // a whole sentence with its check right
    packet,    // a whole packet with its check right
    power_on,  // the lone `!`
    other,     // bytes that are none of these
    reply,     // the reply to the frame in flight, once all has come
    line,      // a sentence's form whose check is missing or wrong
};

/// What came, counted from the last reader_clear_tally: the waits' notices
/// ("only GPS sentences arrive", "bytes that are no power-on signal") read it.
/// Nothing of a reply is counted but the reply.
struct output_tally {
    long sentences = 0;
    long packets = 0;
    long power_on_signals = 0;
    long sentence_starts = 0;  // `$` bytes that began a sentence's reading outside a reply
    long lines = 0;            // sentences' forms with no right check (a wrong one counted below too)
    long wrong_checks = 0;     // sentences and packets whole but for their check
    long other_bytes = 0;      // a wrong packet's bytes included
    long unplaced_bytes = 0;   // of those, the ones that came where the place was unknown
    long replies = 0;
};

/// The states, in one place. The lexer's, for the item being read:
enum class lex_state : std::uint8_t {
    between,          // no item open: the next byte begins one, or is a reply's, or other
    address,          // after `$` or `!`: the address's letters and digits, to `,`, `*` or CR
    fields,           // after the address's `,`: printable bytes up to `*` or CR
    check_high,       // after `*`: the first hex digit of the check
    check_low,        // the second hex digit
    carriage_return,  // the check read: CR must come
    line_feed,        // CR read: LF must come, and ends the sentence
    unchecked_feed,   // CR with no check before it: LF must come, and ends a line
    sync,             // after 0xB5: 0x62 must come
    packet_class,     // the packet's class byte
    packet_id,        // its id byte
    length_low,       // payload length, low byte
    length_high,      // payload length, high byte: above the limit breaks the packet
    payload,          // the payload's bytes, counted
    check_a,          // the first Fletcher byte
    check_b,          // the second: ends the packet
};

/// One item's reading, byte by byte; it holds no bytes.
struct item_lexer {
    lex_state lex = lex_state::between;
    std::uint8_t first = 0;
    bool proprietary = false;  // the address begins with P
    int length = 0;
    int address_length = 0;
    int payload_left = 0;
    std::uint8_t sum = 0;    // a sentence's XOR, or a packet's first Fletcher byte
    std::uint8_t sum_b = 0;  // a packet's second Fletcher byte
    std::uint8_t check = 0;  // the check as it came
};

/// And the exchange's, for the reply to the frame in flight:
enum class exchange_phase : std::uint8_t {
    none,       // no frame awaits a reply
    awaiting,   // the frame went out; its reply has not begun (an item may be coming first)
    receiving,  // the reply has begun: its bytes are counted to its end
    answered,   // all of it came; doubtful or clean, and doubtful still if it runs on
    lost,       // the place was lost before the reply could be framed: doubtful, no reply
};

/// What the unit's trailer of a form is known to be (the three forms that
/// end with one: I, J, T).
enum class trailer_state : std::uint8_t {
    unknown,  // not learned since the port was opened: bounded readings only
    known,    // learned from a bounded reading
    varying,  // two bounded readings differed, or it is CR LF: bounded readings, two that agree
};

struct learned_trailer {
    trailer_state state = trailer_state::unknown;
    std::uint8_t bytes[2] = {};
};

/// A reply with a trailer, framed in the bytes that came since the place
/// where it may begin (the window's first byte).
struct reply_window {
    bool active = false;
    /// The first byte is at a place: right after the frame or an item or line.
    bool at_place = true;
    int length = 0;
    std::uint8_t bytes[reply_window_limit];
    /// A quiet line came before byte i (i == length: after the last one).
    bool quiet_before[reply_window_limit + 1];
    /// How far the item that begins at the first byte, and the one that
    /// begins at the reply's length, have been read: each byte is lexed once.
    struct probe_cache {
        int from = -1;  // where the item begins; -1: nothing read
        int read = 0;   // the window's bytes read into `lexer`
        item_lexer lexer;
        std::uint8_t kind = 0;  // an item_probe kind; open until decided
        int length = 0;
        bool wrong_check = false;
        bool lone = false;
    } probes[2];
};

/// The reader's whole state: a plain struct, a member of the link.
struct unit_output_reader {
    bool place_known = false;

    // The item being read outside a reply's window, and its bytes.
    item_lexer item;
    bool item_may_be_reply = false;  // it began where the reply may begin: read both ways
    int held_length = 0;
    std::uint8_t held[item_limit];
    // Bytes to be read again, the next last: an item that breaks hands back
    // all its bytes but the first, a reply framed in its window hands back
    // what followed it.
    int again_top = 0;
    std::uint8_t again[reply_window_limit + item_limit + 1];

    // The exchange.
    reply_form form = reply_form::none;
    exchange_phase phase = exchange_phase::none;
    bool doubtful = false;
    bool ran_on = false;     // bytes that begin no item followed the reply (it is doubtful too)
    bool bounded = false;    // the reply was followed by a quiet line, an item or a line
    bool disturbed = false;  // other bytes or a line came since the frame: the reply may have gone by
    int items_since_disturbed = 0;
    int reply_length = 0;
    std::uint8_t reply[reply_limit];
    reply_window window;
    /// The trailers of I, J and T as learned from this unit since the open.
    learned_trailer trailers[learned_trailer_count];
    /// The loader runs: its replies are framed by count, with no item read.
    bool loader = false;
    /// The frame in flight is a loader request: a clean `K` starts the loader state.
    bool loader_request = false;

    output_tally tally;
    /// Not cleared with the tally: power-on signals since the reader began,
    /// and `$` bytes that began a sentence's reading outside a reply since
    /// the last of them (or the last reset), for the waits of B and C.
    long signals = 0;
    long starts_since_signal = 0;

    /// When set, told each item, each line, each run of other bytes and each
    /// reply as it is decided; every byte fed is told once, in order.
    void (*on_item)(void* context, output_item kind, const std::uint8_t* bytes, int length) = nullptr;
    void* context = nullptr;
};

/// The port was opened or reopened, or the unit is powered anew: the place is
/// unknown, what was being read (an item, a reply cut short) is told as other
/// bytes, no reply is awaited, the learned trailers and the loader state are
/// forgotten. The tally and `on_item` stay. A reader that was never fed may
/// be reset.
void reader_reset(unit_output_reader& r);

/// Reads the bytes, in the order they came from the port.
void reader_feed(unit_output_reader& r, const std::uint8_t* bytes, int n);

/// The caller saw no byte come for the quiet span: an item in progress is
/// cut off, and the place is known (unless a reply is coming: it goes on).
void reader_quiet_line(unit_output_reader& r);

/// Whether a frame may go out now: the place is known and no reply is
/// awaited or coming.
bool reader_may_send(const unit_output_reader& r);

/// Names the reply of the frame about to go out; call it where
/// reader_may_send is true, right before the write. Where the place is not
/// known the exchange is lost at once. The last exchange is over. A loader
/// request (`loader_request`) that draws a clean `K` starts the loader state;
/// the restart frame (reply_form::none) ends it.
void reader_expect(unit_output_reader& r, reply_form form, bool loader_request = false);

/// Whether the exchange has its verdict: answered, or lost.
bool reader_exchange_over(const unit_output_reader& r);

/// The bytes fed and not yet told: an open item's, a reply's still coming,
/// and those of a reply's window.
int reader_bytes_pending(const unit_output_reader& r);

/// How many bytes of a reply to the frame in flight may have come: those
/// counted to its end, or those of its window that begin no item. A wait
/// for the reply counts their growth as the reply's progress.
int reader_reply_progress(const unit_output_reader& r);

/// Zeroes the tally, for a wait that starts.
void reader_clear_tally(unit_output_reader& r);

/// The readings of one doubtful question.
struct reply_readings {
    int count = 0;
    int length[max_readings] = {};
    std::uint8_t bytes[max_readings][reply_limit] = {};
};

/// Keeps a reading (when room is left) and returns the index of an earlier
/// one that agrees with it in length and in every examined byte (the bytes
/// that carry the answer: reply_shape::examined), or -1.
int add_reading(reply_readings& readings, reply_form form, const std::uint8_t* bytes, int length);
