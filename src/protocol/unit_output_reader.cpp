// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/unit_output_reader.h"

#include "base/hex_digits.h"

#include <cstring>

constexpr std::uint8_t sentence_start = '$';
constexpr std::uint8_t signal_or_sentence = '!';  // the power-on signal, or a sentence's start
constexpr std::uint8_t packet_sync_1 = 0xB5;
constexpr std::uint8_t packet_sync_2 = 0x62;
constexpr std::uint8_t check_mark = '*';
constexpr std::uint8_t field_mark = ',';
constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::uint8_t line_feed = 0x0A;
constexpr std::uint8_t ack_byte = 'K';
constexpr int talker_address_length = 5;     // talker and sentence type: GPGGA
constexpr int proprietary_address_min = 4;   // P and a maker's code: PUBX
constexpr int proprietary_address_max = 10;  // PMTK314 and longer
constexpr int mem_read_reply = 10;           // 8 memory bytes and 2 more
constexpr int mem_read_examined = 8;
constexpr int text_reply = 42;  // 40 bytes of text and 2 more
constexpr int text_examined = 40;

namespace {

// The bytes still to be read (unit_output_reader::again), the next on top.
struct byte_stack {
    unit_output_reader& r;
    void push(std::uint8_t c) { r.again[r.again_top++] = c; }
    // Pushes `n` bytes so that bytes[0] comes off first.
    void push_in_order(const std::uint8_t* bytes, int n)
    {
        for (int i = n; i-- > 0;)
            push(bytes[i]);
    }
};

enum class step_result { goes_on, whole, wrong_check, broken };

bool is_upper_or_digit(std::uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool begins_item(std::uint8_t c)
{
    return c == sentence_start || c == signal_or_sentence || c == packet_sync_1;
}

void tell(unit_output_reader& r, output_item kind, const std::uint8_t* bytes, int n)
{
    if (r.on_item && n > 0)
        r.on_item(r.context, kind, bytes, n);
}

bool address_whole(const unit_output_reader& r)
{
    if (r.address_length == 0)
        return false;
    if (r.held[1] == 'P')
        return r.address_length >= proprietary_address_min;
    return r.address_length == talker_address_length;
}

bool address_may_grow(const unit_output_reader& r)
{
    if (r.address_length == 0)
        return true;
    return r.address_length < (r.held[1] == 'P' ? proprietary_address_max : talker_address_length);
}

// One byte of the open item: whether it goes on, is whole, or breaks on `c`.
step_result lex_step(unit_output_reader& r, std::uint8_t c)
{
    bool sentence = r.lex <= lex_state::line_feed;
    if (sentence ? r.held_length >= sentence_limit : r.held_length >= item_limit)
        return step_result::broken;
    step_result result = step_result::goes_on;
    switch (r.lex) {
    case lex_state::between: return step_result::broken;
    case lex_state::address:
        if (is_upper_or_digit(c) && (r.address_length > 0 || (c >= 'A' && c <= 'Z')) && address_may_grow(r)) {
            ++r.address_length;
            r.sum ^= c;
        } else if ((c == field_mark || c == check_mark) && address_whole(r)) {
            if (c == field_mark) {
                r.sum ^= c;
                r.lex = lex_state::fields;
            } else {
                r.lex = lex_state::check_high;
            }
        } else {
            return step_result::broken;
        }
        break;
    case lex_state::fields:
        if (c == check_mark)
            r.lex = lex_state::check_high;
        else if (c >= 0x20 && c <= 0x7E && c != sentence_start && c != signal_or_sentence)
            r.sum ^= c;
        else
            return step_result::broken;
        break;
    case lex_state::check_high:
        if (hex_nibble(c) < 0)
            return step_result::broken;
        r.check = static_cast<std::uint8_t>(hex_nibble(c) << 4);
        r.lex = lex_state::check_low;
        break;
    case lex_state::check_low:
        if (hex_nibble(c) < 0)
            return step_result::broken;
        r.check = static_cast<std::uint8_t>(r.check | hex_nibble(c));
        r.lex = lex_state::carriage_return;
        break;
    case lex_state::carriage_return:
        if (c != carriage_return)
            return step_result::broken;
        r.lex = lex_state::line_feed;
        break;
    case lex_state::line_feed:
        if (c != line_feed)
            return step_result::broken;
        result = r.check == r.sum ? step_result::whole : step_result::wrong_check;
        break;
    case lex_state::sync:
        if (c != packet_sync_2)
            return step_result::broken;
        r.sum = r.sum_b = 0;
        r.lex = lex_state::packet_class;
        break;
    case lex_state::packet_class:
    case lex_state::packet_id:
    case lex_state::length_low:
    case lex_state::length_high:
    case lex_state::payload:
        if (r.lex == lex_state::length_low) {
            r.payload_left = c;
        } else if (r.lex == lex_state::length_high) {
            r.payload_left |= c << 8;
            if (r.payload_left > packet_payload_limit)
                return step_result::broken;
        }
        r.sum = static_cast<std::uint8_t>(r.sum + c);
        r.sum_b = static_cast<std::uint8_t>(r.sum_b + r.sum);
        if (r.lex == lex_state::packet_class)
            r.lex = lex_state::packet_id;
        else if (r.lex == lex_state::packet_id)
            r.lex = lex_state::length_low;
        else if (r.lex == lex_state::length_low)
            r.lex = lex_state::length_high;
        else if (r.lex == lex_state::length_high)
            r.lex = r.payload_left > 0 ? lex_state::payload : lex_state::check_a;
        else if (--r.payload_left == 0)
            r.lex = lex_state::check_a;
        break;
    case lex_state::check_a:
        r.check = c;
        r.lex = lex_state::check_b;
        break;
    case lex_state::check_b:
        result = r.check == r.sum && c == r.sum_b ? step_result::whole : step_result::wrong_check;
        break;
    }
    r.held[r.held_length++] = c;
    return result;
}

void open_item(unit_output_reader& r, std::uint8_t c)
{
    r.held[0] = c;
    r.held_length = 1;
    r.address_length = 0;
    r.sum = r.sum_b = r.check = 0;
    r.lex = c == packet_sync_1 ? lex_state::sync : lex_state::address;
    r.item_may_be_reply = r.phase == exchange_phase::awaiting;
    if (c == sentence_start && !r.item_may_be_reply) {
        ++r.tally.sentence_starts;
        ++r.starts_since_signal;
    }
}

void close_item(unit_output_reader& r)
{
    r.lex = lex_state::between;
    r.held_length = 0;
    r.item_may_be_reply = false;
}

// Bytes that are none of the things that come: from here the reader does not
// know where the unit's output stands, and an exchange that awaits or has
// just had its reply is doubtful.
void lose_place(unit_output_reader& r)
{
    r.place_known = false;
    if (r.phase == exchange_phase::awaiting) {
        r.phase = exchange_phase::lost;
        r.doubtful = true;
    } else if (r.phase == exchange_phase::answered) {
        r.doubtful = true;
        r.ran_on = true;
    }
}

void other_bytes(unit_output_reader& r, const std::uint8_t* bytes, int n)
{
    r.tally.other_bytes += n;
    if (!r.place_known)
        r.tally.unplaced_bytes += n;
    tell(r, output_item::other, bytes, n);
    lose_place(r);
}

bool reply_complete(const unit_output_reader& r)
{
    int n = r.reply_length;
    switch (r.form) {
    case reply_form::none: return true;
    case reply_form::ack: return n == 1;
    case reply_form::ack_reply: return n == ack_reply_limit || r.reply[n - 1] == ack_byte;
    case reply_form::mem_write: return n == 2;
    case reply_form::mem_read: return n == mem_read_reply;
    case reply_form::line:
        return n == line_reply_limit || (n >= 2 && r.reply[n - 2] == line_feed && r.reply[n - 1] == carriage_return);
    case reply_form::text: return n == text_reply;
    case reply_form::page: return n == reply_limit;
    }
    return true;
}

void reply_byte(unit_output_reader& r, std::uint8_t c)
{
    r.reply[r.reply_length++] = c;
    if (!reply_complete(r))
        return;
    if (r.form == reply_form::line &&
        !(r.reply[r.reply_length - 2] == line_feed && r.reply[r.reply_length - 1] == carriage_return))
        r.doubtful = true;  // no line end within the limit
    r.phase = exchange_phase::answered;
    ++r.tally.replies;
    tell(r, output_item::reply, r.reply, r.reply_length);
    // The end of a clean reply is a place the next reply may begin; after a
    // doubtful one the reader finds its place anew.
    r.place_known = !r.doubtful;
}

void power_on_signal(unit_output_reader& r)
{
    ++r.tally.power_on_signals;
    ++r.signals;
    r.starts_since_signal = 0;
}

// The item read both ways was not an item: its bytes, and `extra` after
// them, are the reply's. Doubtful unless it broke at its second byte.
void take_as_reply(unit_output_reader& r, byte_stack& s, bool doubtful, const int* extra)
{
    if (extra)
        s.push(static_cast<std::uint8_t>(*extra));
    s.push_in_order(r.held, r.held_length);
    r.doubtful = r.doubtful || doubtful;
    r.phase = exchange_phase::receiving;
    r.reply_length = 0;
    close_item(r);
}

// The open item broke on `extra` (or, with nullptr, was cut off by a quiet line).
void item_broke(unit_output_reader& r, byte_stack& s, const int* extra)
{
    if (r.item_may_be_reply) {
        if (!extra && r.held_length == 1 && r.held[0] == signal_or_sentence) {
            power_on_signal(r);
            tell(r, output_item::power_on, r.held, 1);
            close_item(r);
            return;
        }
        take_as_reply(r, s, !extra || r.held_length >= 2, extra);
        return;
    }
    if (extra)
        s.push(static_cast<std::uint8_t>(*extra));
    s.push_in_order(r.held + 1, r.held_length - 1);
    std::uint8_t first = r.held[0];
    bool lone_signal = first == signal_or_sentence && r.lex == lex_state::address;
    close_item(r);
    if (lone_signal) {
        power_on_signal(r);
        tell(r, output_item::power_on, &first, 1);
    } else {
        other_bytes(r, &first, 1);
    }
}

void item_whole(unit_output_reader& r, byte_stack& s, bool check_right)
{
    bool sentence = r.held[0] != packet_sync_1;
    if (check_right) {
        if (sentence) {
            ++r.tally.sentences;
            if (r.item_may_be_reply && r.held[0] == sentence_start) {
                ++r.tally.sentence_starts;
                ++r.starts_since_signal;
            }
        } else {
            ++r.tally.packets;
        }
        tell(r, sentence ? output_item::sentence : output_item::packet, r.held, r.held_length);
        close_item(r);
        r.place_known = true;
        return;
    }
    ++r.tally.wrong_checks;
    if (r.item_may_be_reply) {
        take_as_reply(r, s, true, nullptr);
        return;
    }
    if (sentence) {
        // Nothing within a sentence's form begins an item: all of it is
        // other bytes, at once.
        int n = r.held_length;
        close_item(r);
        other_bytes(r, r.held, n);
        return;
    }
    item_broke(r, s, nullptr);
}

void step(unit_output_reader& r, std::uint8_t c, byte_stack& s)
{
    if (r.phase == exchange_phase::receiving) {
        reply_byte(r, c);
        return;
    }
    if (r.lex != lex_state::between) {
        switch (lex_step(r, c)) {
        case step_result::goes_on: return;
        case step_result::whole: item_whole(r, s, true); return;
        case step_result::wrong_check: item_whole(r, s, false); return;
        case step_result::broken: {
            int extra = c;
            item_broke(r, s, &extra);
            return;
        }
        }
    }
    if (begins_item(c)) {
        open_item(r, c);
        return;
    }
    if (r.phase == exchange_phase::awaiting && r.place_known) {
        r.phase = exchange_phase::receiving;
        r.reply_length = 0;
        reply_byte(r, c);
        return;
    }
    other_bytes(r, &c, 1);
}

void run(unit_output_reader& r, byte_stack& s)
{
    while (r.again_top > 0) {
        std::uint8_t c = r.again[--r.again_top];
        step(r, c, s);
    }
}

// A reply cut short is none of the things that come: told so, once.
void drop_reply(unit_output_reader& r)
{
    if (r.phase == exchange_phase::receiving) {
        r.tally.other_bytes += r.reply_length;
        tell(r, output_item::other, r.reply, r.reply_length);
    }
    r.reply_length = 0;
}

}  // namespace

void reader_reset(unit_output_reader& r)
{
    if (r.held_length > 0) {
        r.tally.other_bytes += r.held_length;
        tell(r, output_item::other, r.held, r.held_length);
    }
    drop_reply(r);
    r.place_known = false;
    r.starts_since_signal = 0;
    close_item(r);
    r.form = reply_form::none;
    r.phase = exchange_phase::none;
    r.doubtful = false;
    r.ran_on = false;
}

void reader_feed(unit_output_reader& r, const std::uint8_t* bytes, int n)
{
    byte_stack s{r};
    for (int i = 0; i < n; ++i) {
        step(r, bytes[i], s);
        run(r, s);
    }
}

void reader_quiet_line(unit_output_reader& r)
{
    byte_stack s{r};
    // What an item cut off hands back may open another, cut off as well.
    while (r.lex != lex_state::between) {
        item_broke(r, s, nullptr);
        run(r, s);
    }
    if (r.phase != exchange_phase::receiving)
        r.place_known = true;
}

bool reader_may_send(const unit_output_reader& r)
{
    return r.place_known && r.phase != exchange_phase::awaiting && r.phase != exchange_phase::receiving;
}

void reader_expect(unit_output_reader& r, reply_form form)
{
    // A reply still awaited or coming is abandoned: where it ends is unknown.
    if (r.phase == exchange_phase::awaiting || r.phase == exchange_phase::receiving) {
        drop_reply(r);
        r.phase = exchange_phase::none;
        r.place_known = false;
    }
    r.item_may_be_reply = false;  // an item already begun comes before the reply
    r.form = form;
    r.reply_length = 0;
    r.doubtful = false;
    r.ran_on = false;
    if (form == reply_form::none) {
        r.phase = exchange_phase::none;
    } else if (!r.place_known) {
        r.phase = exchange_phase::lost;
        r.doubtful = true;
    } else {
        r.phase = exchange_phase::awaiting;
    }
}

bool reader_exchange_over(const unit_output_reader& r)
{
    return r.phase == exchange_phase::answered || r.phase == exchange_phase::lost;
}

bool reader_doubtful(const unit_output_reader& r)
{
    return r.doubtful;
}

void reader_clear_tally(unit_output_reader& r)
{
    r.tally = output_tally{};
}

int examined_length(reply_form form, int reply_length)
{
    switch (form) {
    case reply_form::mem_write:
    case reply_form::none: return 0;
    case reply_form::mem_read: return reply_length < mem_read_examined ? reply_length : mem_read_examined;
    case reply_form::text: return reply_length < text_examined ? reply_length : text_examined;
    default: return reply_length;
    }
}

int add_reading(reply_readings& readings, reply_form form, const std::uint8_t* bytes, int length)
{
    int n = examined_length(form, length);
    int agreed = -1;
    for (int k = 0; k < readings.count && agreed < 0; ++k)
        if (readings.length[k] == length && std::memcmp(readings.bytes[k], bytes, static_cast<size_t>(n)) == 0)
            agreed = k;
    if (readings.count < max_readings) {
        readings.length[readings.count] = length;
        std::memcpy(readings.bytes[readings.count], bytes, static_cast<size_t>(length));
        ++readings.count;
    }
    return agreed;
}
