// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/unit_output_reader.h"

#include "base/hex_digits.h"

#include <cstring>

constexpr std::uint8_t packet_sync_1 = 0xB5;
constexpr std::uint8_t packet_sync_2 = 0x62;
constexpr std::uint8_t check_mark = '*';
constexpr std::uint8_t field_mark = ',';
constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::uint8_t line_feed = 0x0A;
constexpr int talker_address_length = 5;     // talker and sentence type: GPGGA
constexpr int proprietary_address_min = 4;   // P and a maker's code: PUBX
constexpr int proprietary_address_max = 10;  // PMTK314 and longer

namespace {

// The bytes still to be read (unit_output_reader::again), the next on top.
struct byte_stack {
    unit_output_reader& r;
    // Does not check for room: callers push at most the held bytes and the one that broke them,
    // which is what `again` is sized for.
    void push(std::uint8_t c) { r.again[r.again_top++] = c; }
    // Pushes `n` bytes so that bytes[0] comes off first.
    void push_in_order(const std::uint8_t* bytes, int n)
    {
        for (int i = n; i-- > 0;)
            push(bytes[i]);
    }
};

enum class step_result { goes_on, whole, wrong_check, unchecked, broken };

bool is_upper_or_digit(std::uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool begins_item(std::uint8_t c)
{
    return c == sentence_mark || c == signal_or_sentence || c == packet_sync_1;
}

// The reply forms that end with a trailer the unit chooses, and where the
// reader keeps what it learned of each.
int trailer_index(reply_form f)
{
    return shape_of(f).trailer;
}

void tell(unit_output_reader& r, output_item kind, const std::uint8_t* bytes, int n)
{
    if (r.on_item && n > 0)
        r.on_item(r.context, kind, bytes, n);
}

bool address_whole(const item_lexer& x)
{
    if (x.address_length == 0)
        return false;
    if (x.proprietary)
        return x.address_length >= proprietary_address_min;
    return x.address_length == talker_address_length;
}

bool address_may_grow(const item_lexer& x)
{
    if (x.address_length == 0)
        return true;
    return x.address_length < (x.proprietary ? proprietary_address_max : talker_address_length);
}

// Opens an item at `c`; false when `c` begins none.
bool lex_open(item_lexer& x, std::uint8_t c)
{
    if (!begins_item(c))
        return false;
    x = item_lexer{};
    x.first = c;
    x.length = 1;
    x.lex = c == packet_sync_1 ? lex_state::sync : lex_state::address;
    return true;
}

// One byte of the open item: whether it goes on, is whole, or breaks on `c`
// (then `x` is left as it was before `c`).
step_result lex_step(item_lexer& x, std::uint8_t c)
{
    bool sentence = x.lex <= lex_state::unchecked_feed;
    if (sentence ? x.length >= sentence_limit : x.length >= item_limit)
        return step_result::broken;
    step_result result = step_result::goes_on;
    switch (x.lex) {
    case lex_state::between: return step_result::broken;
    case lex_state::address:
        if (is_upper_or_digit(c) && (x.address_length > 0 || (c >= 'A' && c <= 'Z')) && address_may_grow(x)) {
            if (x.address_length == 0)
                x.proprietary = c == 'P';
            ++x.address_length;
            x.sum ^= c;
        } else if ((c == field_mark || c == check_mark || c == carriage_return) && address_whole(x)) {
            if (c == field_mark) {
                x.sum ^= c;
                x.lex = lex_state::fields;
            } else {
                x.lex = c == check_mark ? lex_state::check_high : lex_state::unchecked_feed;
            }
        } else {
            return step_result::broken;
        }
        break;
    case lex_state::fields:
        if (c == check_mark)
            x.lex = lex_state::check_high;
        else if (c == carriage_return)
            x.lex = lex_state::unchecked_feed;
        else if (c >= 0x20 && c <= 0x7E && c != sentence_mark && c != signal_or_sentence)
            x.sum ^= c;
        else
            return step_result::broken;
        break;
    case lex_state::check_high:
        if (hex_nibble(c) < 0)
            return step_result::broken;
        x.check = static_cast<std::uint8_t>(hex_nibble(c) << 4);
        x.lex = lex_state::check_low;
        break;
    case lex_state::check_low:
        if (hex_nibble(c) < 0)
            return step_result::broken;
        x.check = static_cast<std::uint8_t>(x.check | hex_nibble(c));
        x.lex = lex_state::carriage_return;
        break;
    case lex_state::carriage_return:
        if (c != carriage_return)
            return step_result::broken;
        x.lex = lex_state::line_feed;
        break;
    case lex_state::line_feed:
        if (c != line_feed)
            return step_result::broken;
        result = x.check == x.sum ? step_result::whole : step_result::wrong_check;
        break;
    case lex_state::unchecked_feed:
        if (c != line_feed)
            return step_result::broken;
        result = step_result::unchecked;
        break;
    case lex_state::sync:
        if (c != packet_sync_2)
            return step_result::broken;
        x.sum = x.sum_b = 0;
        x.lex = lex_state::packet_class;
        break;
    case lex_state::packet_class:
    case lex_state::packet_id:
    case lex_state::length_low:
    case lex_state::length_high:
    case lex_state::payload:
        if (x.lex == lex_state::length_low) {
            x.payload_left = c;
        } else if (x.lex == lex_state::length_high) {
            x.payload_left |= c << 8;
            if (x.payload_left > packet_payload_limit)
                return step_result::broken;
        }
        x.sum = static_cast<std::uint8_t>(x.sum + c);
        x.sum_b = static_cast<std::uint8_t>(x.sum_b + x.sum);
        if (x.lex == lex_state::packet_class)
            x.lex = lex_state::packet_id;
        else if (x.lex == lex_state::packet_id)
            x.lex = lex_state::length_low;
        else if (x.lex == lex_state::length_low)
            x.lex = lex_state::length_high;
        else if (x.lex == lex_state::length_high)
            x.lex = x.payload_left > 0 ? lex_state::payload : lex_state::check_a;
        else if (--x.payload_left == 0)
            x.lex = lex_state::check_a;
        break;
    case lex_state::check_a:
        x.check = c;
        x.lex = lex_state::check_b;
        break;
    case lex_state::check_b:
        result = x.check == x.sum && c == x.sum_b ? step_result::whole : step_result::wrong_check;
        break;
    }
    ++x.length;
    return result;
}

// A lone `!`: a `!` whose reading broke before its address was whole.
bool lone_signal(const item_lexer& x)
{
    return x.first == signal_or_sentence && x.lex == lex_state::address;
}

void open_item(unit_output_reader& r, std::uint8_t c)
{
    lex_open(r.item, c);
    r.held[0] = c;
    r.held_length = 1;
    r.item_may_be_reply = r.phase == exchange_phase::awaiting;
    if (c == sentence_mark && !r.item_may_be_reply) {
        ++r.tally.sentence_starts;
        ++r.starts_since_signal;
    }
}

void close_item(unit_output_reader& r)
{
    r.item.lex = lex_state::between;
    r.held_length = 0;
    r.item_may_be_reply = false;
}

void lose_exchange(unit_output_reader& r)
{
    r.phase = exchange_phase::lost;
    r.doubtful = true;
}

// While a reply is awaited, other bytes or a line may hold the reply, gone
// by. The unit answers after the item it is sending, and after one more when
// its receiver's period began as the frame came in: when two items or lines
// have ended after such bytes with no reply framed, it is not coming, and
// the wait ends (so does a quiet line after them). The exchange is lost, and
// no later reply can be its own, taken for the next question's.
void disturb(unit_output_reader& r)
{
    if (r.phase != exchange_phase::awaiting || r.disturbed)
        return;
    r.disturbed = true;
    r.items_since_disturbed = 0;
}

// Bytes that are none of the things that come: from here the reader does not
// know where the unit's output stands, and an exchange that awaits or has
// just had its reply is doubtful. A reply with a trailer learned may still
// begin after them.
void lose_place(unit_output_reader& r)
{
    r.place_known = false;
    if (r.phase == exchange_phase::awaiting) {
        disturb(r);
        // Where a reply's form is its trailer, it may begin after them.
        if (trailer_index(r.form) < 0)
            lose_exchange(r);
    } else if (r.phase == exchange_phase::answered) {
        r.doubtful = true;
        r.ran_on = true;
    }
}

void other_bytes(unit_output_reader& r, const std::uint8_t* bytes, int n)
{
    // The unplaced count is taken before lose_place runs, so the byte that loses the place is not
    // in it: three noise bytes after a whole item add 3 to other_bytes and 2 to unplaced_bytes.
    r.tally.other_bytes += n;
    if (!r.place_known)
        r.tally.unplaced_bytes += n;
    tell(r, output_item::other, bytes, n);
    lose_place(r);
}

void item_ends_wait(unit_output_reader& r, bool line)
{
    if (r.phase != exchange_phase::awaiting)
        return;
    if (r.disturbed && ++r.items_since_disturbed >= 2)
        lose_exchange(r);
    else if (line)
        disturb(r);
}

void whole_item(unit_output_reader& r, const std::uint8_t* bytes, int n)
{
    bool sentence = bytes[0] != packet_sync_1;
    if (sentence)
        ++r.tally.sentences;
    else
        ++r.tally.packets;
    tell(r, sentence ? output_item::sentence : output_item::packet, bytes, n);
    r.place_known = true;
    item_ends_wait(r, false);
}

void sentence_line(unit_output_reader& r, const std::uint8_t* bytes, int n, bool wrong_check)
{
    ++r.tally.lines;
    if (wrong_check)
        ++r.tally.wrong_checks;
    tell(r, output_item::line, bytes, n);
    r.place_known = true;
    item_ends_wait(r, true);
}

void power_on_signal(unit_output_reader& r, const std::uint8_t* bytes)
{
    ++r.tally.power_on_signals;
    ++r.signals;
    r.starts_since_signal = 0;
    tell(r, output_item::power_on, bytes, 1);
}

bool reply_complete(const unit_output_reader& r)
{
    int n = r.reply_length;
    switch (r.form) {
    case reply_form::none: return true;
    case reply_form::ack: return n == 1;
    case reply_form::ack_reply: return n == ack_reply_limit || r.reply[n - 1] == ack_byte;
    case reply_form::line:
        return n == line_reply_limit || (n >= 2 && r.reply[n - 2] == line_feed && r.reply[n - 1] == carriage_return);
    case reply_form::mem_write:
    case reply_form::mem_read:
    case reply_form::text:
    case reply_form::page: return n == shape_of(r.form).length;
    }
    return true;
}

void answer(unit_output_reader& r)
{
    r.phase = exchange_phase::answered;
    ++r.tally.replies;
    tell(r, output_item::reply, r.reply, r.reply_length);
    // A clean K to a loader request: the loader runs from here.
    if (r.loader_request && !r.doubtful && r.reply_length == 1 && r.reply[0] == ack_byte)
        r.loader = true;
}

void reply_byte(unit_output_reader& r, std::uint8_t c)
{
    r.reply[r.reply_length++] = c;
    if (!reply_complete(r))
        return;
    if (r.form == reply_form::line &&
        !(r.reply[r.reply_length - 2] == line_feed && r.reply[r.reply_length - 1] == carriage_return))
        r.doubtful = true;  // no line end within the limit
    // The end of a clean reply is a place the next reply may begin; after a
    // doubtful one the reader finds its place anew.
    r.place_known = !r.doubtful;
    answer(r);
}

// The item read both ways was not an item: its bytes, and `extra` after
// them, are the reply's, and doubtful.
void take_as_reply(unit_output_reader& r, byte_stack& s, const int* extra)
{
    if (extra)
        s.push(static_cast<std::uint8_t>(*extra));
    s.push_in_order(r.held, r.held_length);
    r.doubtful = true;
    r.phase = exchange_phase::receiving;
    r.reply_length = 0;
    close_item(r);
}

// The open item broke on `extra` (or, with nullptr, was cut off by a quiet line).
void item_broke(unit_output_reader& r, byte_stack& s, const int* extra)
{
    if (r.item_may_be_reply) {
        if (!extra && r.held_length == 1 && r.held[0] == signal_or_sentence) {
            close_item(r);
            power_on_signal(r, r.held);
            return;
        }
        take_as_reply(r, s, extra);
        return;
    }
    if (extra)
        s.push(static_cast<std::uint8_t>(*extra));
    s.push_in_order(r.held + 1, r.held_length - 1);
    std::uint8_t first = r.held[0];
    bool lone = lone_signal(r.item);
    close_item(r);
    if (lone)
        power_on_signal(r, &first);
    else
        other_bytes(r, &first, 1);
}

void item_whole(unit_output_reader& r, byte_stack& s, step_result how)
{
    bool sentence = r.held[0] != packet_sync_1;
    int n = r.held_length;
    if (how == step_result::whole) {
        if (r.item_may_be_reply && r.held[0] == sentence_mark) {
            ++r.tally.sentence_starts;
            ++r.starts_since_signal;
        }
        close_item(r);
        whole_item(r, r.held, n);
        return;
    }
    if (sentence) {
        // A sentence's form without its right check: no item, but nothing
        // within it begins one, and its end is a place.
        close_item(r);
        sentence_line(r, r.held, n, how == step_result::wrong_check);
        return;
    }
    ++r.tally.wrong_checks;
    if (r.item_may_be_reply) {
        take_as_reply(r, s, nullptr);
        return;
    }
    item_broke(r, s, nullptr);
}

// --- The window of a reply with a trailer.

// What the window's bytes from `from` on are as an item, as far as they came.
struct item_probe {
    enum kind { none, open, whole, line, broken } what = none;
    int length = 0;  // whole or line: its length; broken: the bytes before the one that broke it
    bool wrong_check = false;
    bool lone = false;
};

// What the window's bytes from `from` on are as an item, as far as they came,
// reading only the bytes that came since the last call for the same `from`
// and `slot` (a drop from the window's front forgets what was read).
item_probe probe_cached(reply_window& w, int slot, int from)
{
    reply_window::probe_cache& c = w.probes[slot];
    auto done = [&c](item_probe::kind kind, int length, bool wrong_check, bool lone) {
        c.kind = static_cast<std::uint8_t>(kind);
        c.length = length;
        c.wrong_check = wrong_check;
        c.lone = lone;
        return item_probe{kind, length, wrong_check, lone};
    };
    if (c.from != from) {
        c = reply_window::probe_cache{};
        c.from = from;
        if (!lex_open(c.lexer, w.bytes[from]))
            return done(item_probe::none, 1, false, false);
        c.read = from + 1;
        c.kind = item_probe::open;
    }
    if (c.kind != item_probe::open)
        return {static_cast<item_probe::kind>(c.kind), c.length, c.wrong_check, c.lone};
    for (int i = c.read;; ++i) {
        if (w.quiet_before[i])
            return done(item_probe::broken, i - from, false, lone_signal(c.lexer));
        if (i == w.length) {
            c.read = i;
            return {item_probe::open, i - from};
        }
        switch (lex_step(c.lexer, w.bytes[i])) {
        case step_result::goes_on: break;
        case step_result::whole: return done(item_probe::whole, i - from + 1, false, false);
        case step_result::wrong_check:
            if (c.lexer.first == packet_sync_1)
                return done(item_probe::broken, i - from + 1, true, false);
            return done(item_probe::line, i - from + 1, true, false);
        case step_result::unchecked: return done(item_probe::line, i - from + 1, false, false);
        case step_result::broken: return done(item_probe::broken, i - from, false, lone_signal(c.lexer));
        }
    }
}

struct window_verdict {
    enum kind { more, reply, item, line, noise, signal, lost } what = more;
    int length = 0;
    bool bounded = false;          // the reply began at a place and a quiet line, an item or a line followed it
    bool trailer_differs = false;  // from the one learned
    bool wrong_check = false;
};

// Whether the bytes after the window's first `n` are a quiet line, a whole
// item or a line (true), something else (false), or not yet known.
enum class followed_by { boundary, other, unknown };

followed_by what_follows(reply_window& w, int n)
{
    if (w.quiet_before[n])
        return followed_by::boundary;
    if (w.length == n)
        return followed_by::unknown;
    item_probe next = probe_cached(w, 1, n);
    if (next.what == item_probe::open)
        return followed_by::unknown;
    return next.what == item_probe::whole || next.what == item_probe::line ? followed_by::boundary : followed_by::other;
}

// The window's first byte, where no reply begins: an item or a line, a
// power-on signal, noise, or more bytes are needed to know.
window_verdict what_first_begins(const item_probe& first)
{
    switch (first.what) {
    case item_probe::open: return {};
    case item_probe::whole: return {window_verdict::item, first.length};
    case item_probe::line: return {window_verdict::line, first.length, false, false, first.wrong_check};
    case item_probe::broken:
        if (first.lone)
            return {window_verdict::signal, 1};
        return {window_verdict::noise, 1, false, false, first.wrong_check};
    case item_probe::none: break;
    }
    return {window_verdict::noise, 1};
}

// What the window's first byte begins: the reply, an item or a line, or
// noise; or more bytes are needed to know.
window_verdict decide(unit_output_reader& r)
{
    reply_window& w = r.window;
    int k = trailer_index(r.form);
    if (k < 0)
        return {window_verdict::lost};
    const learned_trailer& t = r.trailers[k];
    bool trusted = t.state == trailer_state::known;
    int n = shape_of(r.form).length;
    // Until the trailer is learned only a bounded reading is taken, and none
    // begins after other bytes: the first byte is then what it begins.
    bool may_begin_here = trusted || w.at_place;
    if (w.length < n && may_begin_here)
        return {};
    item_probe first = probe_cached(w, 0, 0);
    if (!may_begin_here)
        return what_first_begins(first);
    // An item that may still be whole, or was whole before the reply's end:
    // the bytes may be GPS output, or memory that holds an item.
    bool item_open =
        first.what == item_probe::open || first.what == item_probe::whole || first.what == item_probe::line;
    bool differs = trusted && (w.bytes[n - 2] != t.bytes[0] || w.bytes[n - 1] != t.bytes[1]);
    if (trusted && !differs && w.at_place && !item_open)
        return {window_verdict::reply, n};
    // Bytes that are all the start of an item still open at the reply's end
    // are what a unit that broke off a sentence sends: no reading to learn from.
    bool broken_off =
        !trusted && (first.what == item_probe::open ||
                     ((first.what == item_probe::whole || first.what == item_probe::line) && first.length > n) ||
                     (first.what == item_probe::broken && first.length >= n));
    // Otherwise the reply is taken from here only where its end is certain.
    // A bounded reading with another trailer than the one learned tells that
    // the unit's trailers vary; where an item's first byte is here, it is the
    // item's (GPS output, or a sentence the unit broke off).
    bool may_be_reply = (!differs && !broken_off) || (differs && w.at_place && first.what == item_probe::none);
    if (may_be_reply) {
        followed_by after = what_follows(w, n);
        if (after == followed_by::unknown)
            return {};
        if (after == followed_by::boundary)
            return {window_verdict::reply, n, w.at_place, differs};
    }
    return what_first_begins(first);
}

void window_drop_front(reply_window& w, int n)
{
    w.probes[0].from = w.probes[1].from = -1;
    std::memmove(w.bytes, w.bytes + n, static_cast<size_t>(w.length - n));
    std::memmove(w.quiet_before, w.quiet_before + n, static_cast<size_t>(w.length - n + 1));
    w.length -= n;
}

// The window's bytes from `from` on are read again, after the verdict.
void window_hand_back(unit_output_reader& r, byte_stack& s, int from)
{
    reply_window& w = r.window;
    s.push_in_order(w.bytes + from, w.length - from);
    w.active = false;
    w.length = 0;
}

void window_reply(unit_output_reader& r, byte_stack& s, const window_verdict& v)
{
    reply_window& w = r.window;
    learned_trailer& t = r.trailers[trailer_index(r.form) < 0 ? 0 : trailer_index(r.form)];
    std::memcpy(r.reply, w.bytes, static_cast<size_t>(v.length));
    r.reply_length = v.length;
    r.bounded = v.bounded;
    const std::uint8_t* trailer = r.reply + v.length - 2;
    if (t.state == trailer_state::unknown) {
        t.bytes[0] = trailer[0];
        t.bytes[1] = trailer[1];
        // CR LF ends every sentence: a reply's end cannot be told by it.
        bool crlf = trailer[0] == carriage_return && trailer[1] == line_feed;
        t.state = crlf ? trailer_state::varying : trailer_state::known;
    } else if (v.trailer_differs) {
        t.state = trailer_state::varying;
    }
    // Read the safe way, a reading is only one of the two that must agree.
    r.doubtful = t.state == trailer_state::varying;
    r.place_known = true;
    window_hand_back(r, s, v.length);
    answer(r);
}

void settle_window(unit_output_reader& r, byte_stack& s)
{
    reply_window& w = r.window;
    while (w.active && w.length > 0) {
        window_verdict v = decide(r);
        switch (v.what) {
        case window_verdict::more: return;
        case window_verdict::reply: window_reply(r, s, v); return;
        case window_verdict::lost:
            lose_exchange(r);
            window_hand_back(r, s, 0);
            return;
        case window_verdict::item:
        case window_verdict::line:
            if (w.bytes[0] == sentence_mark) {
                ++r.tally.sentence_starts;
                ++r.starts_since_signal;
            }
            if (v.what == window_verdict::item)
                whole_item(r, w.bytes, v.length);
            else
                sentence_line(r, w.bytes, v.length, v.wrong_check);
            window_drop_front(w, v.length);
            w.at_place = true;
            break;
        case window_verdict::noise:
            if (v.wrong_check)
                ++r.tally.wrong_checks;
            other_bytes(r, w.bytes, 1);
            window_drop_front(w, 1);
            w.at_place = w.quiet_before[0];  // a quiet line after it is a place
            break;
        case window_verdict::signal:
            power_on_signal(r, w.bytes);
            disturb(r);
            window_drop_front(w, 1);
            w.at_place = w.quiet_before[0];
            break;
        }
        if (r.phase != exchange_phase::awaiting) {
            window_hand_back(r, s, 0);
            return;
        }
    }
}

void window_byte(unit_output_reader& r, std::uint8_t c, byte_stack& s)
{
    reply_window& w = r.window;
    if (!w.active) {
        w.active = true;
        w.probes[0].from = w.probes[1].from = -1;
        w.at_place = r.place_known;
        w.length = 0;
        w.quiet_before[0] = false;
    }
    if (w.length == reply_window_limit) {
        // Never reached: a verdict falls within an item and a reply.
        other_bytes(r, w.bytes, 1);
        window_drop_front(w, 1);
        w.at_place = false;
    }
    w.bytes[w.length++] = c;
    w.quiet_before[w.length] = false;
    settle_window(r, s);
}

bool loader_frame_in_flight(const unit_output_reader& r)
{
    bool counted =
        r.loader && (r.form == reply_form::ack || r.form == reply_form::ack_reply || r.form == reply_form::page);
    return counted && (r.phase == exchange_phase::awaiting || r.phase == exchange_phase::receiving);
}

void step(unit_output_reader& r, std::uint8_t c, byte_stack& s)
{
    // A loader sends nothing unasked: a byte now comes from the running firmware.
    if (r.loader && !loader_frame_in_flight(r))
        r.loader = false;
    if (r.phase == exchange_phase::receiving) {
        reply_byte(r, c);
        return;
    }
    if (r.window.active) {
        window_byte(r, c, s);
        return;
    }
    if (r.phase == exchange_phase::awaiting && loader_frame_in_flight(r)) {
        r.phase = exchange_phase::receiving;
        r.reply_length = 0;
        reply_byte(r, c);
        return;
    }
    if (r.item.lex != lex_state::between) {
        step_result how = lex_step(r.item, c);
        if (how == step_result::goes_on) {
            r.held[r.held_length++] = c;
            return;
        }
        if (how != step_result::broken) {
            r.held[r.held_length++] = c;
            item_whole(r, s, how);
            return;
        }
        int extra = c;
        item_broke(r, s, &extra);
        return;
    }
    if (r.phase == exchange_phase::awaiting && trailer_index(r.form) >= 0) {
        window_byte(r, c, s);
        return;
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
    // step may push more bytes while this runs. It still ends, because each break outside a reply
    // settles one byte for good, and bytes handed to a reply are consumed by count.
    while (r.again_top > 0) {
        std::uint8_t c = r.again[--r.again_top];
        step(r, c, s);
    }
}

// A reply cut short, or the bytes of a window, are none of the things that
// come: told so, once.
void drop_reply(unit_output_reader& r)
{
    if (r.phase == exchange_phase::receiving) {
        r.tally.other_bytes += r.reply_length;
        tell(r, output_item::other, r.reply, r.reply_length);
    }
    if (r.window.active) {
        r.tally.other_bytes += r.window.length;
        tell(r, output_item::other, r.window.bytes, r.window.length);
        r.window.active = false;
        r.window.length = 0;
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
    r.bounded = false;
    r.disturbed = false;
    r.loader = false;
    r.loader_request = false;
    for (learned_trailer& t : r.trailers)
        t = learned_trailer{};
}

void reader_feed(unit_output_reader& r, const std::uint8_t* bytes, int n)
{
    byte_stack s{r};
    for (int i = 0; i < n; ++i) {
        step(r, bytes[i], s);
        // Bytes handed back are older than bytes[i + 1], so they must be used up before it is
        // read.
        run(r, s);
    }
}

void reader_quiet_line(unit_output_reader& r)
{
    byte_stack s{r};
    if (r.window.active) {
        r.window.quiet_before[r.window.length] = true;
        // After what was told of the window, the next byte begins at a place.
        if (r.window.length == 0)
            r.window.at_place = true;
        settle_window(r, s);
        run(r, s);
    }
    // What an item cut off hands back may open another, cut off as well.
    while (r.item.lex != lex_state::between) {
        item_broke(r, s, nullptr);
        run(r, s);
    }
    // After other bytes or a line, a pause with nothing open: the reply is not coming.
    if (r.phase == exchange_phase::awaiting && r.disturbed && r.held_length == 0 && r.window.length == 0) {
        lose_exchange(r);
        r.window.active = false;
    }
    if (r.phase != exchange_phase::receiving)
        r.place_known = true;
}

bool reader_may_send(const unit_output_reader& r)
{
    return r.place_known && r.phase != exchange_phase::awaiting && r.phase != exchange_phase::receiving;
}

void reader_expect(unit_output_reader& r, reply_form form, bool loader_request)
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
    r.bounded = false;
    r.disturbed = false;
    r.loader_request = loader_request;
    r.window.active = false;
    r.window.length = 0;
    if (form == reply_form::none) {
        r.phase = exchange_phase::none;
        r.loader = false;  // the restart: the running firmware answers next
    } else if (!r.place_known) {
        lose_exchange(r);
    } else {
        r.phase = exchange_phase::awaiting;
    }
}

bool reader_exchange_over(const unit_output_reader& r)
{
    // Stays false after reader_expect with reply_form::none, so such a frame has no verdict to
    // wait for.
    return r.phase == exchange_phase::answered || r.phase == exchange_phase::lost;
}

int reader_bytes_pending(const unit_output_reader& r)
{
    return r.held_length + (r.phase == exchange_phase::receiving ? r.reply_length : 0) +
           (r.window.active ? r.window.length : 0);
}

int reader_reply_progress(const unit_output_reader& r)
{
    if (r.phase == exchange_phase::receiving)
        return r.reply_length;
    const reply_window& w = r.window;
    return w.active && w.length > 0 && !begins_item(w.bytes[0]) ? w.length : 0;
}

void reader_clear_tally(unit_output_reader& r)
{
    r.tally = output_tally{};
}

// How many of a reply's bytes carry its answer and are compared between readings.
static int examined_length(reply_form form, int reply_length)
{
    int examined = shape_of(form).examined;
    return reply_length < examined ? reply_length : examined;
}

int add_reading(reply_readings& readings, reply_form form, const std::uint8_t* bytes, int length)
{
    // Two mem_read readings that differ only in their last two bytes agree, and two mem_write
    // readings of equal length always do, as nothing of them is compared.
    int n = examined_length(form, length);
    int agreed = -1;
    // Compares before storing, so a reading cannot agree with itself.
    for (int k = 0; k < readings.count && agreed < 0; ++k)
        if (readings.length[k] == length && std::memcmp(readings.bytes[k], bytes, static_cast<size_t>(n)) == 0)
            agreed = k;
    // When full, the new reading is dropped but has still been compared. The copy takes the whole
    // reply, so `length` must not exceed reply_limit.
    if (readings.count < max_readings) {
        readings.length[readings.count] = length;
        std::memcpy(readings.bytes[readings.count], bytes, static_cast<size_t>(length));
        ++readings.count;
    }
    return agreed;
}
