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
//    (or by its end mark) from its first byte and never examined here; none
//    of them is taken as the start of an item.
//
// And the power-on signal: a lone `!`, that is a `!` that no whole sentence
// address follows (the next byte cannot continue an address, or the address
// breaks off, or the line goes quiet before it is whole). A `!` that an
// address and its `,` or `*` follow begins a `!` sentence; should that break
// later, its bytes are no item, and no signal.
//
// Every other byte is none of these ("other bytes"): noise, a sentence whose
// check differs, a packet cut short, a sentence without a checksum. NMEA lets
// some talkers leave the checksum out; such a sentence is no item here: its
// bytes are other bytes, so the place is lost at its CR, and an exchange it
// falls in is doubtful. On a receiver that never sends checksums each command
// waits for a quiet line after each burst and asks again what a burst broke
// into: correct, and slow.
//
// The place. The reader knows where the unit's output stands ("the place is
// known") after a whole item, a reply, or a quiet line: no byte for a span
// longer than an adapter's latency timer and a FIFO's hold, which the caller
// measures and signals with reader_quiet_line. It does not know it after an
// open or reopen (reader_reset), after other bytes, or after a doubtful
// exchange. A frame goes out only where the place is known (reader_may_send);
// then at once, even while an item is coming: its reply follows that item.
//
// An exchange: reader_expect names the reply's form before the frame goes
// out; every byte fed from then on is an item or the reply, and the reply
// begins where an item ends or where nothing was coming:
// - A byte that begins no item, where the reply may begin, is its first byte.
// - A byte that could begin an item there (`$`, `!`, 0xB5) is read both ways
//   until the item is whole or breaks. Whole (and its check right): it was an
//   item, and the reply is still to come. Broken at its second byte (`$` or
//   `!` not followed by an address letter, 0xB5 not by 0x62): those bytes
//   are the reply's, and clean; so a memory byte 0x24 followed by 0x00 is
//   still a clean reply. Broken later, or whole with a wrong check, or cut by
//   a quiet line: the bytes are the reply's, and doubtful. The first two
//   bytes of an item are also what a unit that broke into the sentence it
//   had just begun would send, so such a reply is never taken on its own.
// - A reply whose bytes are all come is "answered". Bytes fed after it,
//   before the next reader_expect, must be items: a byte that begins no item
//   there means the reply ran on into the unit's other output (`ran_on`), and
//   turns the exchange doubtful. A caller that takes a reply sees the bytes
//   already received with it (it feeds all that its read returned, and what a
//   read that does not wait finds). What comes later, before the next frame
//   goes out, cannot be taken as the next reply: the place is lost. Without a
//   clock, bytes that begin no item and come one at a time only after the
//   next frame went out cannot be told from that frame's reply; a reply cut
//   so runs on in its turn, and is caught where its tail comes with it.
// - Other bytes before the reply (a broken item, noise) lose the place: the
//   exchange is over, doubtful, with no reply ("lost"); what of the reply
//   still comes is read as other bytes until the place is found again.
// - A quiet line before the reply changes nothing (a slow unit); within a
//   reply neither (the reply goes on). It ends an item in progress: a unit
//   sends an item in one go.
//
// Only a doubtful exchange is asked again, and only where a repeat is
// harmless; its readings are kept in `reply_readings` until two agree in
// every examined byte. (Terms: src/glossary.md.)
#pragma once

#include <cstdint>

/// The longest sentence, its first byte to its LF.
constexpr int sentence_limit = 200;
/// The longest payload of a binary packet; receivers' navigation and
/// satellite packets stay well below it.
constexpr int packet_payload_limit = 1024;
/// Sync bytes, class, id, length and the two check bytes.
constexpr int packet_overhead = 8;
/// The most bytes an open item holds.
constexpr int item_limit = packet_payload_limit + packet_overhead;
/// The longest reply: the page reply and its acknowledgement.
constexpr int reply_limit = 66;
/// A reply line ends by LF CR within this many bytes.
constexpr int line_reply_limit = 65;
/// An acknowledgement reply ends at its first `K`, or after this many bytes.
constexpr int ack_reply_limit = 8;
/// Readings of one doubtful question, the first included.
constexpr int max_readings = 5;

/// What the frame in flight draws from the unit.
enum class reply_form : std::uint8_t {
    none,       // nothing (the restart command)
    ack,        // one byte, `K` when taken (W, X, the loader request of F)
    ack_reply,  // up to 8 bytes, ending at the first `K` (the loader request of C, the Z write)
    mem_write,  // two bytes, never examined (I)
    mem_read,   // 8 bytes of memory and 2 never examined (J)
    line,       // a line ended by LF CR, at most 65 bytes with them (?, V, M)
    text,       // 40 bytes of text and 2 never examined (the text query T)
    page,       // 65 bytes of a page reply, then its acknowledgement byte (R)
};

/// What the reader hands to `on_item`, in the order the bytes came.
enum class output_item : std::uint8_t {
    sentence,  // a whole sentence with its check right
    packet,    // a whole packet with its check right
    power_on,  // the lone `!`
    other,     // bytes that are none of these
    reply,     // the reply to the frame in flight, once all has come
};

/// What came, counted from the last reader_clear_tally: the waits' notices
/// ("only GPS sentences arrive", "bytes that are no power-on signal") read it.
struct output_tally {
    long sentences = 0;
    long packets = 0;
    long power_on_signals = 0;
    long sentence_starts = 0;  // `$` bytes that began a sentence's reading outside a reply
    long wrong_checks = 0;     // sentences and packets whole but for their check
    long other_bytes = 0;      // wrong checks' bytes included
    long unplaced_bytes = 0;   // of those, the ones that came where the place was unknown
    long replies = 0;
};

/// The states, in one place. The lexer's, for the item being read:
enum class lex_state : std::uint8_t {
    between,          // no item open: the next byte begins one, or is a reply's, or other
    address,          // after `$` or `!`: the address's letters and digits, to `,` or `*`
    fields,           // after the address's `,`: printable bytes up to `*`
    check_high,       // after `*`: the first hex digit of the check
    check_low,        // the second hex digit
    carriage_return,  // the check read: CR must come
    line_feed,        // CR read: LF must come, and ends the sentence
    sync,             // after 0xB5: 0x62 must come
    packet_class,     // the packet's class byte
    packet_id,        // its id byte
    length_low,       // payload length, low byte
    length_high,      // payload length, high byte: above the limit breaks the packet
    payload,          // the payload's bytes, counted
    check_a,          // the first Fletcher byte
    check_b,          // the second: ends the packet
};

/// And the exchange's, for the reply to the frame in flight:
enum class exchange_phase : std::uint8_t {
    none,       // no frame awaits a reply
    awaiting,   // the frame went out; its reply has not begun (an item may be coming first)
    receiving,  // the reply has begun: its bytes are counted to its end
    answered,   // all of it came; doubtful or clean, and doubtful still if it runs on
    lost,       // the place was lost before the reply could be framed: doubtful, no reply
};

/// The reader's whole state: a plain struct, a member of the link.
struct unit_output_reader {
    bool place_known = false;

    // The item being read: its bytes from the first, and its sums so far.
    lex_state lex = lex_state::between;
    bool item_may_be_reply = false;  // it began where the reply may begin: read both ways
    int held_length = 0;
    int address_length = 0;
    int payload_left = 0;
    std::uint8_t sum = 0;    // a sentence's XOR, or a packet's first Fletcher byte
    std::uint8_t sum_b = 0;  // a packet's second Fletcher byte
    std::uint8_t check = 0;  // the check as it came
    std::uint8_t held[item_limit];
    // Bytes to be read again, the next last: an item that breaks hands back
    // all its bytes but the first, an item that was the reply hands back all.
    // With the held bytes they never exceed one item and the byte that broke it.
    int again_top = 0;
    std::uint8_t again[item_limit + 1];

    // The exchange.
    reply_form form = reply_form::none;
    exchange_phase phase = exchange_phase::none;
    bool doubtful = false;
    bool ran_on = false;  // bytes that begin no item followed the reply (it is doubtful too)
    int reply_length = 0;
    std::uint8_t reply[reply_limit];

    output_tally tally;
    /// Not cleared with the tally: power-on signals since the reader began,
    /// and `$` bytes that began a sentence's reading outside a reply since
    /// the last of them (or the last reset), for the waits of B and C.
    long signals = 0;
    long starts_since_signal = 0;

    /// When set, told each item, each run of other bytes and each reply as
    /// it is decided; every byte fed is told once, in order.
    void (*on_item)(void* context, output_item kind, const std::uint8_t* bytes, int length) = nullptr;
    void* context = nullptr;
};

/// The port was opened or reopened: the place is unknown, what was being read
/// (an item, a reply cut short) is told as other bytes, no reply is awaited.
/// The tally and `on_item` stay. A reader that was never fed may be reset.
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
/// known the exchange is lost at once. The last exchange is over.
void reader_expect(unit_output_reader& r, reply_form form);

/// Whether the exchange has its verdict: answered, or lost.
bool reader_exchange_over(const unit_output_reader& r);

/// Whether the exchange is doubtful (lost exchanges are).
bool reader_doubtful(const unit_output_reader& r);

/// Zeroes the tally, for a wait that starts.
void reader_clear_tally(unit_output_reader& r);

/// How many of a reply's bytes carry its answer and are compared between
/// readings: the 8 memory bytes, the 40 of the text, the page, its check and
/// its acknowledgement, a line's text; none of an I reply (a clean framing
/// is its whole answer).
int examined_length(reply_form form, int reply_length);

/// The readings of one doubtful question.
struct reply_readings {
    int count = 0;
    int length[max_readings] = {};
    std::uint8_t bytes[max_readings][reply_limit] = {};
};

/// Keeps a reading (when room is left) and returns the index of an earlier
/// one that agrees with it in every examined byte and in length, or -1.
int add_reading(reply_readings& readings, reply_form form, const std::uint8_t* bytes, int length);
