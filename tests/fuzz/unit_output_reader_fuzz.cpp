// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the unit sends, with the caller's steps among them: 0xFF
// then k names reply form k % 8 for a frame (k % 10 == 8: a quiet line, 9: a
// reopen; k >= 100 makes it a loader request), 0xFF 0xFF is the byte 0xFF. The reader tells every byte once, in
// order; each sentence and packet it tells is whole and checked, each reply
// has its form's length; and the same bytes fed one at a time are told alike.
#include "protocol/unit_output_reader.h"

#include <cstddef>
#include <cstdint>

namespace {

// The checks here are the test's, not the code under test: no coverage
// feedback from them, so that the time goes to the reader.
#define NOT_TRACED __attribute__((no_sanitize("coverage")))

NOT_TRACED void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct sink {
    std::uint64_t told = 14695981039346656037u;  // a hash of the kind and bytes of each thing told, in order
    long bytes = 0;
    reply_form form = reply_form::none;
    int replies = 0;  // since the last frame
};

NOT_TRACED bool sentence_checks(const std::uint8_t* b, int n)
{
    if (n < 8 || n > sentence_limit || (b[0] != '$' && b[0] != '!') || b[n - 2] != '\r' || b[n - 1] != '\n')
        return false;
    std::uint8_t sum = 0;
    int i = 1;
    for (; i < n && b[i] != '*'; ++i)
        sum ^= b[i];
    auto hex = [](std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    return i == n - 5 && ((hex(b[n - 4]) << 4) | hex(b[n - 3])) == sum;
}

NOT_TRACED bool packet_checks(const std::uint8_t* b, int n)
{
    if (n < packet_overhead || b[0] != 0xB5 || b[1] != 0x62 || (b[4] | b[5] << 8) != n - packet_overhead)
        return false;
    std::uint8_t a = 0, c = 0;
    for (int i = 2; i < n - 2; ++i) {
        a = static_cast<std::uint8_t>(a + b[i]);
        c = static_cast<std::uint8_t>(c + a);
    }
    return a == b[n - 2] && c == b[n - 1];
}

NOT_TRACED bool reply_has_its_form(reply_form form, const std::uint8_t* b, int n)
{
    switch (form) {
    case reply_form::none: return false;
    case reply_form::ack: return n == 1;
    case reply_form::ack_reply: return n == ack_reply_limit || (n < ack_reply_limit && b[n - 1] == 'K');
    case reply_form::mem_write: return n == 2;
    case reply_form::mem_read: return n == 10;
    case reply_form::line: return n == line_reply_limit || (n >= 2 && b[n - 2] == '\n' && b[n - 1] == '\r');
    case reply_form::text: return n == 42;
    case reply_form::page: return n == reply_limit;
    }
    return false;
}

NOT_TRACED void mix(sink* s, unsigned v)
{
    s->told = (s->told ^ v) * 1099511628211u;
}

NOT_TRACED void on_item(void* context, output_item kind, const std::uint8_t* b, int n)
{
    auto* s = static_cast<sink*>(context);
    require(n > 0);
    s->bytes += n;
    switch (kind) {
    case output_item::sentence: require(sentence_checks(b, n)); break;
    case output_item::packet: require(packet_checks(b, n)); break;
    case output_item::power_on: require(n == 1 && b[0] == '!'); break;
    case output_item::reply:
        require(reply_has_its_form(s->form, b, n));
        require(++s->replies == 1);
        break;
    case output_item::line:
        require(n >= 4 && (b[0] == '$' || b[0] == '!') && b[n - 2] == '\r' && b[n - 1] == '\n');
        break;
    case output_item::other: break;
    }
    // Runs of other bytes may be told in pieces: only their bytes count.
    if (kind != output_item::other) {
        mix(s, 0x100 + static_cast<unsigned>(kind));
        mix(s, static_cast<unsigned>(n) + 0x200);
    }
    for (int i = 0; i < n; ++i)
        mix(s, b[i]);
}

NOT_TRACED void feed(unit_output_reader& r, const std::uint8_t* bytes, int n, bool one_by_one)
{
    if (!one_by_one) {
        reader_feed(r, bytes, n);
        return;
    }
    for (int i = 0; i < n; ++i)
        reader_feed(r, bytes + i, 1);
}

// Runs the input on `r`, feeding the bytes between two steps together or
// one by one.
NOT_TRACED std::uint64_t run(unit_output_reader& r, const std::uint8_t* data, size_t size, bool one_by_one)
{
    sink s;
    r.on_item = on_item;
    r.context = &s;
    long fed = 0;
    std::uint8_t run_bytes[4096];
    int run_length = 0;
    for (size_t i = 0; i < size; ++i) {
        std::uint8_t c = data[i];
        if (c == 0xFF && i + 1 < size && data[i + 1] != 0xFF) {
            feed(r, run_bytes, run_length, one_by_one);
            fed += run_length;
            run_length = 0;
            int k = data[++i] % 10;
            if (k == 8) {
                reader_quiet_line(r);
            } else if (k == 9) {
                reader_reset(r);
            } else {
                reader_expect(r, static_cast<reply_form>(k), data[i] >= 100);
                require(r.phase != exchange_phase::awaiting || !reader_may_send(r));
                s.form = static_cast<reply_form>(k);
                s.replies = 0;
            }
        } else {
            if (c == 0xFF)
                ++i;
            run_bytes[run_length++] = c;
            if (run_length == static_cast<int>(sizeof run_bytes)) {
                feed(r, run_bytes, run_length, one_by_one);
                fed += run_length;
                run_length = 0;
            }
        }
        require(r.held_length <= item_limit && r.reply_length <= reply_limit);
    }
    feed(r, run_bytes, run_length, one_by_one);
    fed += run_length;
    int coming = reader_bytes_pending(r) - r.held_length;
    require(fed == s.bytes + r.held_length + coming);
    require(!reader_exchange_over(r) || r.phase != exchange_phase::lost || r.doubtful);
    return s.told;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    static unit_output_reader whole, bytewise;
    whole.on_item = bytewise.on_item = nullptr;  // the last input's sink is gone
    reader_reset(whole);
    reader_reset(bytewise);
    std::uint64_t told = run(whole, data, size, false);
    // Half the inputs, by their first byte, once more a byte at a time: a
    // run at the cost of one leaves the other half of the time to the reader.
    if (size > 0 && (data[0] & 1))
        require(run(bytewise, data, size, true) == told);
    return 0;
}
