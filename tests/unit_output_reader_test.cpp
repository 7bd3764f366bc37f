// SPDX-License-Identifier: GPL-2.0-or-later
// The reader of the unit's output, byte strings in, items out: no port, no pty.
#include "protocol/unit_output_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A sentence with its check right: "$" BODY "*hh" CR LF.
std::string nmea(const std::string& body, char start = '$')
{
    // The check is the XOR of the bytes between the start character and the star, both left out,
    // so it fits two hexadecimal digits. The frame adds six bytes to the body: the start, the
    // star, two digits, CR and LF.
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return start + body + tail;
}

// The same with its check off by one.
std::string wrong_check(const std::string& body)
{
    std::string s = nmea(body);
    // Third from the end, before CR LF, is the check's last digit. It becomes 1 if it was 0 and 0
    // otherwise, so it always changes and stays a hexadecimal digit: the sentence keeps its form
    // and fails on its check alone.
    s[s.size() - 3] = s[s.size() - 3] == '0' ? '1' : '0';
    return s;
}

// A binary packet: sync, class, id, length, payload, Fletcher sum.
std::string packet(int cls, int id, const std::string& payload)
{
    // The length goes low byte first, so a payload of 92 bytes is written 5C 00. A packet is eight
    // bytes longer than its payload.
    std::string p = {'\xB5',
                     '\x62',
                     static_cast<char>(cls),
                     static_cast<char>(id),
                     static_cast<char>(payload.size() & 0xFF),
                     static_cast<char>(payload.size() >> 8)};
    p += payload;
    unsigned char a = 0, b = 0;
    // The sum leaves out the two sync bytes and covers class, id, length and payload, wrapping at
    // 256. For class 5, id 1 and no payload, the bytes 05 01 00 00 give a = 6 and b = 5 + 6 + 6 +
    // 6 = 23, so the packet ends in 06 17.
    for (size_t i = 2; i < p.size(); ++i) {
        a = static_cast<unsigned char>(a + static_cast<unsigned char>(p[i]));
        b = static_cast<unsigned char>(b + a);
    }
    return p + static_cast<char>(a) + static_cast<char>(b);
}

// The packet with its second check byte off by one.
std::string wrong_second_check(std::string p)
{
    p.back() = static_cast<char>(p.back() + 1);
    return p;
}

// A sentence of exactly `length` bytes, `$` to LF.
std::string sentence_of_length(int length)
{
    std::string body = "PSIMT,";
    // Six is what nmea adds. The filler is capital letters, so no $ or * falls inside the body.
    // The length must be at least 12, since the loop can only add to the six bytes it starts with.
    while (static_cast<int>(body.size()) + 6 < length)
        body += static_cast<char>('A' + body.size() % 26);
    return nmea(body);
}

// 57 bytes with its frame; the scripts cut it at fixed offsets up to 30, which must stay inside
// it.
const std::string gga = nmea("GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,");
const std::string rmc = nmea("GPRMC,170000,A,3946.57,N,10450.12,W,0.0,0.0,011226,,");
// None of these bytes is $, ! or 0xB5, so a reply made of them resembles no item. With K and a
// newline, j_reply is ten bytes.
const std::string memory = std::string("\x68\x19\x0c\x22\x25\x2e\x38\x4e", 8);
const std::string j_reply = memory + "K\n";
// 42 bytes: the text padded with spaces to 40, then LF CR, the reverse of a sentence's CR LF.
const std::string text_reply = "Marlisk GPS firmware 105                \n\r";

struct step {
    enum kind { bytes, expect, expect_loader_request, quiet, reset, learn } what;
    std::string data;
    reply_form form = reply_form::none;
};
step B(const std::string& s)
{
    return {step::bytes, s};
}
step E(reply_form f)
{
    return {step::expect, "", f};
}
const step Q = {step::quiet, ""};
const step reset = {step::reset, ""};
// The trailers of a unit as the reader learns them from a bounded reading:
// I's two bytes and J's two after its 8 are K LF, T's two after its 40 LF CR.
const step learned = {step::learn, "K\nK\n\n\r"};
// Another unit's: I's, J's and T's trailers, two bytes each.
step learned_as(const std::string& trailers)
{
    return {step::learn, trailers};
}
// The loader request, whose clean K starts the loader state.
const step loader_request = {step::expect_loader_request, "", reply_form::ack};

// The backslash itself is written as an escape, \x5c, so an escape in the result cannot be
// confused with the same characters in the input.
std::string shown(const std::string& bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    return s;
}

// What the reader told, one word per item: S, P, ! (the power-on signal), On
// (n other bytes in a row), R[reply]; each exchange's verdict after it, when
// the next begins or the script ends: =clean, =doubtful, =lost, =waiting.
struct told {
    // Each word is added with a space in front; run_script drops the first one.
    std::string items;
    // run_script counts fed as bytes go in, on_item counts accounted as they are told, and the two
    // are compared when the script ends.
    long fed = 0, accounted = 0;
    // Other bytes told but not yet written as a word. Gathering them gives one count for a run,
    // however many calls it was told in, so the result does not depend on how the input was cut.
    int other_run = 0;

    void flush_other()
    {
        if (other_run > 0)
            items += " O" + std::to_string(other_run);
        other_run = 0;
    }
    static void on_item(void* context, output_item kind, const std::uint8_t* bytes, int n)
    {
        auto* t = static_cast<told*>(context);
        t->accounted += n;
        if (kind == output_item::other) {
            t->other_run += n;
            return;
        }
        t->flush_other();
        switch (kind) {
        case output_item::sentence: t->items += " S"; break;
        case output_item::packet: t->items += " P"; break;
        case output_item::power_on: t->items += " !"; break;
        case output_item::reply:
            t->items += " R[" + shown(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n))) + "]";
            break;
        case output_item::line: t->items += " L"; break;
        case output_item::other: break;
        }
    }
};

// Writes how the present exchange stands. run_script calls it just before each reader_expect,
// which starts the next exchange, and once after the last step, so bytes that come late still
// count toward the verdict.
void verdict(told& t, const unit_output_reader& r)
{
    // A reset leaves no exchange behind, so the row of the port's loss, where a reset follows the
    // expect, ends without a verdict.
    if (r.form == reply_form::none)
        return;
    t.flush_other();
    if (r.phase == exchange_phase::lost)
        t.items += " =lost";
    else if (r.phase == exchange_phase::answered)
        t.items += r.doubtful ? " =doubtful" : " =clean";
    else
        t.items += " =waiting";
}

// Runs the script on a reader that has just found its place (a quiet line
// after the open), each bytes step cut as `cut` says: -1 whole, 0 byte by
// byte, k at its k-th byte.
std::string run_script(const std::vector<step>& script, int cut, unit_output_reader& r)
{
    told t;
    r.on_item = nullptr;
    reader_reset(r);
    r.on_item = told::on_item;
    r.context = &t;
    reader_quiet_line(r);
    for (const step& s : script) {
        switch (s.what) {
        case step::bytes: {
            auto* p = reinterpret_cast<const std::uint8_t*>(s.data.data());
            int n = static_cast<int>(s.data.size());
            t.fed += n;
            if (cut < 0) {
                reader_feed(r, p, n);
            } else if (cut == 0) {
                for (int i = 0; i < n; ++i)
                    reader_feed(r, p + i, 1);
            } else {
                int k = cut < n ? cut : n;
                reader_feed(r, p, k);
                reader_feed(r, p + k, n - k);
            }
            break;
        }
        case step::expect:
            verdict(t, r);
            reader_expect(r, s.form);
            break;
        case step::quiet:
            t.flush_other();
            reader_quiet_line(r);
            break;
        case step::reset: reader_reset(r); break;
        case step::learn:
            EXPECT_EQ(s.data.size(), 6u) << "two bytes for each of I, J and T";
            for (int k = 0; k < 3; ++k) {
                r.trailers[k].state = trailer_state::known;
                r.trailers[k].bytes[0] = static_cast<std::uint8_t>(s.data[2 * k]);
                r.trailers[k].bytes[1] = static_cast<std::uint8_t>(s.data[2 * k + 1]);
            }
            break;
        case step::expect_loader_request:
            verdict(t, r);
            reader_expect(r, s.form, true);
            break;
        }
    }
    verdict(t, r);
    t.flush_other();
    // Every byte is told once, or still held by the item or the reply that is coming.
    EXPECT_EQ(t.fed, t.accounted + reader_bytes_pending(r)) << "bytes lost or told twice";
    r.on_item = nullptr;
    return t.items.empty() ? "" : t.items.substr(1);
}

struct row {
    const char* what;
    std::vector<step> script;
    std::string items;
};

TEST(UnitOutputReader, FramesEveryItemAndReplyWhereverTheBytesAreCut)
{
    std::string long_gga =
        nmea("GPGGA,170000.00,3946.5712345,N,10450.1234567,W,1,12,0.79,1610.123,M,-21.456,M,1.0,0000,EXTRA,FIELDS");
    std::string ubx_with_dollars =
        packet(0x01, 0x07, std::string("$GP\x24\x24GGA,$\0\0", 12) + std::string(80, '\x24'));
    std::string ubx_with_sentence = packet(0x02, 0x15, "xx" + gga + "yy");
    // A packet start whose length covers a sentence and two bytes more, its check on two more.
    std::string false_packet = std::string("\xB5\x62\x01\x07", 4) + static_cast<char>(gga.size() + 2) + '\0' + gga;
    std::string wc = wrong_check("GPGGA,170000");
    // An 8-byte packet (no payload), as memory may hold one.
    std::string packet8 = packet(0x06, 0x01, "");
    // A GPS packet of two payload bytes whose check bytes are K LF.
    std::string packet_ending_k_lf;
    for (int a = 0; a < 256 && packet_ending_k_lf.empty(); ++a)
        for (int b = 0; b < 256 && packet_ending_k_lf.empty(); ++b) {
            std::string p = packet(0x01, 0x02, std::string{static_cast<char>(a), static_cast<char>(b)});
            if (p.substr(p.size() - 2) == "K\n")
                packet_ending_k_lf = p;
        }
    std::string page_with_sentence = gga + std::string(64 - gga.size(), '\x11') + "\x99";
    std::string page_with_packet = packet(0x06, 0x08, std::string(6, '\x01')) + std::string(50, '\x22') + "\x77";
    std::string n_gga = std::to_string(gga.size());
    std::vector<row> rows = {
        // Each item alone.
        {"a talker's sentence", {B(gga)}, "S"},
        {"a proprietary sentence", {B(nmea("PUBX,00,170000.00,3946.57,N"))}, "S"},
        {"a sentence with no fields", {B(nmea("PGRMO"))}, "S"},
        {"a long GGA variant", {B(long_gga)}, "S"},
        {"a ! sentence", {B(nmea("AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0", '!'))}, "S"},
        {"a binary packet", {B(packet(0x01, 0x07, std::string(92, '\x11')))}, "P"},
        {"a packet of no payload", {B(packet(0x05, 0x01, ""))}, "P"},
        {"a packet with $ inside between sentences", {B(gga + ubx_with_dollars + rmc)}, "S P S"},
        {"a packet that holds a whole sentence", {B(ubx_with_sentence + gga)}, "P S"},
        {"the power-on signal, then the line quiet", {B("!"), Q}, "!"},
        {"the power-on signal, then a sentence", {B("!" + gga)}, "! S"},
        {"two signals", {B("!!"), Q}, "! !"},
        {"a ! and letters that are no whole address", {B("!ABC~")}, "! O4"},
        {"a ! sentence broken after its address", {B("!AIVDM,1,1\x01")}, "O11"},
        // Lines: a sentence's form without a right check, whose end is a place.
        {"a wrong check", {B(wc + gga)}, "L S"},
        {"a sentence without a checksum", {B("$GPGGA,170000\r\n" + gga)}, "L S"},
        {"an address alone without a checksum", {B("$GPGGA\r\n" + gga)}, "L S"},
        // What is no item.
        {"a sentence cut off by the next one's $", {B(gga.substr(0, 30) + rmc)}, "O30 S"},
        {"an address that begins with a digit",
         {B(nmea("1PGGA,1") + gga)},
         "O" + std::to_string(nmea("1PGGA,1").size()) + " S"},
        {"a lower-case address", {B(nmea("gpgga,1") + gga)}, "O" + std::to_string(nmea("gpgga,1").size()) + " S"},
        {"a talker's address of 4", {B(nmea("GPGG,1"))}, "O" + std::to_string(nmea("GPGG,1").size())},
        {"a talker's address of 6", {B(nmea("GPGGAX,1"))}, "O" + std::to_string(nmea("GPGGAX,1").size())},
        {"a sentence ended at CR only",
         {B(gga.substr(0, gga.size() - 1) + rmc)},
         "O" + std::to_string(gga.size() - 1) + " S"},
        {"a sentence at the length limit", {B(sentence_of_length(sentence_limit))}, "S"},
        {"a sentence over the limit",
         {B(sentence_of_length(sentence_limit + 1) + gga)},
         "O" + std::to_string(sentence_limit + 1) + " S"},
        {"a packet at the payload limit", {B(packet(0x01, 0x07, std::string(packet_payload_limit, 'p')) + gga)}, "P S"},
        {"a packet over the payload limit", {B(std::string("\xB5\x62\x01\x07\x01\x04", 6) + gga)}, "O6 S"},
        {"a packet whose second check byte is wrong",
         {B(wrong_second_check(packet(0x01, 0x07, "abcd")) + gga)},
         "O12 S"},
        {"a false packet start over a sentence", {B(false_packet + "zzzz")}, "O6 S O4"},
        // The trailer of a reply is learned from a bounded reading only.
        {"learning: J on a quiet line", {E(reply_form::mem_read), B(j_reply), Q}, "R[" + shown(j_reply) + "] =clean"},
        {"learning: J followed by a sentence",
         {E(reply_form::mem_read), B(gga + j_reply + rmc)},
         "S R[" + shown(j_reply) + "] S =clean"},
        {"learning: J followed by a line",
         {E(reply_form::mem_read), B(j_reply + "$GPGGA,170000\r\n")},
         "R[" + shown(j_reply) + "] L =clean"},
        {"learning: J that nothing follows yet", {E(reply_form::mem_read), B(j_reply)}, "=waiting"},
        {"learning: a stray byte before the reply", {E(reply_form::mem_read), B(" " + j_reply), Q}, "O11 =lost"},
        {"learning: a stray byte before the reply, a sentence after",
         {E(reply_form::mem_read), B(" " + j_reply + gga)},
         "O11 S =waiting"},
        {"learning: a stray byte before the reply, two sentences after",
         {E(reply_form::mem_read), B(" " + j_reply + gga + rmc)},
         "O11 S S =lost"},
        {"learning: a stray byte, a sentence, then the reply",
         {E(reply_form::mem_read), B(" " + gga + j_reply + rmc)},
         "O1 S R[" + shown(j_reply) + "] S =clean"},
        {"learning: a sentence start the unit broke off",
         {E(reply_form::mem_read), B("$GP" + j_reply + gga), Q},
         "O13 S =lost"},
        {"learning: memory that holds an 8-byte packet",
         {E(reply_form::mem_read), B(packet8 + "K\n"), Q},
         "R[" + shown(packet8 + "K\n") + "] =clean"},
        {"learning: the text after a line",
         {E(reply_form::text), B(wc + text_reply + gga)},
         "L R[" + shown(text_reply) + "] S =clean"},
        {"learning: a reply line that holds $", {E(reply_form::line), B("1$05,*3\n\r")}, "R[1$05,*3\\x0a\\x0d] =clean"},
        // Replies with their trailers learned.
        {"J on a quiet line", {learned, E(reply_form::mem_read), B(j_reply)}, "R[" + shown(j_reply) + "] =clean"},
        {"J after a sentence",
         {learned, E(reply_form::mem_read), B(gga + j_reply + rmc)},
         "S R[" + shown(j_reply) + "] S =clean"},
        {"J while a sentence is coming",
         {B(gga.substr(0, 20)), learned, E(reply_form::mem_read), B(gga.substr(20) + j_reply)},
         "S R[" + shown(j_reply) + "] =clean"},
        {"J after a packet",
         {learned, E(reply_form::mem_read), B(ubx_with_dollars + j_reply)},
         "P R[" + shown(j_reply) + "] =clean"},
        {"J after a line", {learned, E(reply_form::mem_read), B(wc + j_reply)}, "L R[" + shown(j_reply) + "] =clean"},
        {"a reply right after a sentence at the length limit",
         {E(reply_form::line), B(sentence_of_length(sentence_limit) + "105\n\r")},
         "S R[105\\x0a\\x0d] =clean"},
        {"the text reply",
         {learned, E(reply_form::text), B(text_reply + gga)},
         "R[" + shown(text_reply) + "] S =clean"},
        {"a reply line that holds CR LF",
         {E(reply_form::line), B("OK\r\nOK\n\r")},
         "R[OK\\x0d\\x0aOK\\x0a\\x0d] =clean"},
        {"the acknowledgement", {E(reply_form::ack), B("K")}, "R[K] =clean"},
        {"a refusal in an acknowledgement reply", {E(reply_form::ack_reply), B("EK")}, "R[EK] =clean"},
        {"an acknowledgement reply of 8 bytes", {E(reply_form::ack_reply), B("abcdefghK")}, "R[abcdefgh] O1 =doubtful"},
        {"I's two bytes", {learned, E(reply_form::mem_write), B("K\n" + gga)}, "R[K\\x0a] S =clean"},
        {"a page and its acknowledgement",
         {E(reply_form::page), B(std::string(64, '\xff') + "\xc0K")},
         "R[" + shown(std::string(64, '\xff') + "\xc0K") + "] =clean"},
        {"memory that begins with $ and no address",
         {learned, E(reply_form::mem_read), B("$\x01" + memory.substr(2) + "K\n")},
         "R[$\\x01" + shown(memory.substr(2)) + "K\\x0a] =clean"},
        {"memory that begins with ! and no address",
         {learned, E(reply_form::mem_read), B("!h" + memory.substr(2) + "K\n")},
         "R[!h" + shown(memory.substr(2)) + "K\\x0a] =clean"},
        {"memory that begins with 0xB5 but no packet",
         {learned, E(reply_form::mem_read), B("\xB5\x01" + memory.substr(2) + "K\n")},
         "R[\\xb5\\x01" + shown(memory.substr(2)) + "K\\x0a] =clean"},
        {"memory that begins with $ and a digit",
         {learned, E(reply_form::mem_read), B("$1" + memory.substr(2) + "K\n")},
         "R[$1" + shown(memory.substr(2)) + "K\\x0a] =clean"},
        {"memory that holds an 8-byte packet, then the line quiet",
         {learned, E(reply_form::mem_read), B(packet8 + "K\n"), Q},
         "R[" + shown(packet8 + "K\n") + "] =clean"},
        {"memory that holds an 8-byte packet, then a sentence",
         {learned, E(reply_form::mem_read), B(packet8 + "K\n" + gga)},
         "R[" + shown(packet8 + "K\n") + "] S =clean"},
        {"memory that holds a sentence's start",
         {learned, E(reply_form::mem_read), B("$GPGGA,1K\n" + gga)},
         "R[$GPGGA,1K\\x0a] S =clean"},
        {"a GPS packet whose check bytes equal the trailer, then the reply",
         {learned, E(reply_form::mem_read), B(packet_ending_k_lf + j_reply)},
         "P R[" + shown(j_reply) + "] =clean"},
        {"a trailer that begins with $",
         {learned_as("K\n$G\n\r"), E(reply_form::mem_read), B(gga + memory + "$G" + rmc)},
         "S R[" + shown(memory) + "$G] S =clean"},
        {"an I reply that begins like a sentence, a sentence before it",
         {learned_as("$GK\n\n\r"), E(reply_form::mem_write), B(gga + "$G"), Q},
         "S R[$G] =clean"},
        {"an I reply that begins like a sentence, a sentence after it",
         {learned_as("$GK\n\n\r"), E(reply_form::mem_write), B("$G" + gga)},
         "R[$G] S =clean"},
        {"a trailer of two equal bytes",
         {learned_as(std::string("K\n\0\0\n\r", 6)), E(reply_form::mem_read),
          B(" " + memory + std::string(2, '\0') + gga)},
         "O1 R[" + shown(memory) + "\\x00\\x00] S =clean"},
        {"a quiet line before the reply",
         {learned, E(reply_form::mem_read), Q, B(j_reply)},
         "R[" + shown(j_reply) + "] =clean"},
        {"a quiet line within the reply",
         {learned, E(reply_form::text), B(text_reply.substr(0, 9)), Q, B(text_reply.substr(9))},
         "R[" + shown(text_reply) + "] =clean"},
        {"the signal while the reply is awaited",
         {learned, E(reply_form::mem_read), B("!"), Q, B(j_reply)},
         "! R[" + shown(j_reply) + "] =clean"},
        {"a reply after the place was found by a quiet line",
         {reset, B(gga.substr(30)), Q, learned, E(reply_form::mem_read), B(j_reply)},
         "O" + std::to_string(gga.size() - 30) + " R[" + shown(j_reply) + "] =clean"},
        {"a reply after the place was found by a sentence",
         {reset, B(gga.substr(30) + rmc), learned, E(reply_form::mem_read), B(j_reply)},
         "O" + std::to_string(gga.size() - 30) + " S R[" + shown(j_reply) + "] =clean"},
        // A stray byte where the reply may begin: the trailer tells it from the reply.
        {"a space before the reply",
         {learned, E(reply_form::mem_read), B(" " + j_reply), Q},
         "O1 R[" + shown(j_reply) + "] =clean"},
        {"a zero byte before the reply, a sentence after",
         {learned, E(reply_form::mem_read), B(std::string(1, '\0') + j_reply + gga)},
         "O1 R[" + shown(j_reply) + "] S =clean"},
        {"a 0xFF before the reply, a sentence after",
         {learned, E(reply_form::mem_read), B("\xff" + j_reply + gga)},
         "O1 R[" + shown(j_reply) + "] S =clean"},
        {"an empty line before the text",
         {learned, E(reply_form::text), B("\r\n" + text_reply + gga)},
         "O2 R[" + shown(text_reply) + "] S =clean"},
        {"a stray byte before I's reply",
         {learned, E(reply_form::mem_write), B(" K\n" + gga)},
         "O1 R[K\\x0a] S =clean"},
        {"a sentence start the unit broke off",
         {learned, E(reply_form::mem_read), B("$GP" + j_reply + gga)},
         "O3 R[" + shown(j_reply) + "] S =clean"},
        {"a lower-case sentence start before the reply",
         {learned, E(reply_form::mem_read), B("$gp" + j_reply + gga)},
         "O3 R[" + shown(j_reply) + "] S =clean"},
        {"a stray byte before the reply, nothing after yet",
         {learned, E(reply_form::mem_read), B(" " + j_reply)},
         "O1 =waiting"},
        // Doubtful: never taken on their own.
        {"a reply line with no line end",
         {E(reply_form::line), B(std::string(70, 'x'))},
         "R[" + std::string(65, 'x') + "] O5 =doubtful"},
        {"a reply line that begins like a sentence",
         {E(reply_form::line), B("$G105\n\r")},
         "R[$G105\\x0a\\x0d] =doubtful"},
        {"a reply that runs on into bytes that begin no item",
         {learned, E(reply_form::mem_read), B(j_reply + "0.9,1610,M")},
         "R[" + shown(j_reply) + "] O10 =doubtful"},
        {"a run-on read after the reply, before the next frame",
         {learned, E(reply_form::mem_read), B(j_reply), B("~~"), E(reply_form::mem_read)},
         "R[" + shown(j_reply) + "] O2 =doubtful =lost"},
        {"a bounded reading with another trailer",
         {learned, E(reply_form::mem_read), B(memory + "\r\n" + gga)},
         "R[" + shown(memory) + "\\x0d\\x0a] S =doubtful"},
        {"a trailer of CR LF learned",
         {E(reply_form::mem_read), B(memory + "\r\n"), Q},
         "R[" + shown(memory) + "\\x0d\\x0a] =doubtful"},
        // Lost: the reply cannot be where it went by.
        {"a reply inside a sentence begun before the frame",
         {B(gga.substr(0, 20)), learned, E(reply_form::mem_read), B(j_reply + gga.substr(20))},
         // The last 9 bytes are held: a reply of 10 may still begin among them.
         "O" + std::to_string(gga.size() + 10 - 9) + " =waiting"},
        {"... and the sentence after it",
         {B(gga.substr(0, 20)), learned, E(reply_form::mem_read), B(j_reply + gga.substr(20) + rmc + gga)},
         "O" + std::to_string(gga.size() + 10) + " S S =lost"},
        {"a reply inside a sentence begun after the frame",
         {learned, E(reply_form::mem_read), B(gga.substr(0, 12) + j_reply + gga.substr(12) + rmc + gga)},
         "O" + std::to_string(gga.size() + 10) + " S S =lost"},
        {"a reply hidden in a line",
         {learned_as("OK"
                     "K\n"
                     "\n\r"),
          E(reply_form::mem_write), B("$GPGGA,1OK7\r\n" + gga + rmc)},
         "L S S =lost"},
        {"two lines before the reply",
         {learned, E(reply_form::mem_read), B(wc + wc + j_reply)},
         "L L R[" + shown(j_reply) + "] =clean"},
        {"three lines and no reply", {learned, E(reply_form::mem_read), B(wc + wc + wc + j_reply)}, "L L L O10 =lost"},
        {"a frame sent after the open, before the place is found",
         {reset, learned, E(reply_form::mem_read), B(gga.substr(10) + j_reply)},
         "O" + n_gga + " =lost"},
        {"a frame sent after a doubtful exchange",
         {learned, E(reply_form::mem_read), B(j_reply + "~"), E(reply_form::mem_read), B(j_reply)},
         "R[" + shown(j_reply) + "] O1 =doubtful O10 =lost"},
        {"the next reply after the place was found again",
         {learned, E(reply_form::mem_read), B(j_reply + "~"), Q, E(reply_form::mem_read), B(j_reply)},
         "R[" + shown(j_reply) + "] O1 =doubtful R[" + shown(j_reply) + "] =clean"},
        {"a reply cut by the port's loss",
         {learned, E(reply_form::text), B(text_reply.substr(0, 30)), reset, B(gga)},
         "O30 S"},
        // The loader relays nothing: its replies are framed by count.
        {"a page that holds a sentence, in the loader",
         {loader_request, B("K"), E(reply_form::page), B(page_with_sentence + "K")},
         "R[K] =clean R[" + shown(page_with_sentence + "K") + "] =clean"},
        {"a page that holds a packet, in the loader",
         {loader_request, B("K"), E(reply_form::ack), B("K"), E(reply_form::page), B(page_with_packet + "K")},
         "R[K] =clean R[K] =clean R[" + shown(page_with_packet + "K") + "] =clean"},
        {"the same page outside the loader", {E(reply_form::page), B(page_with_sentence + "K")}, "S =waiting"},
        {"a K with more bytes after it leaves no loader",
         {loader_request, B("K~"), Q, E(reply_form::page), B(page_with_sentence + "K")},
         "R[K] O1 =doubtful S =waiting"},
        {"a refused loader request leaves no loader",
         {loader_request, B("E"), E(reply_form::page), B(page_with_sentence + "K")},
         "R[E] =clean S =waiting"},
    };
    if (getenv("SHOW_ROWS"))
        for (const auto& r : rows) {
            unit_output_reader reader;
            std::string a = run_script(r.script, -1, reader);
            if (a != r.items)
                printf("ROW %s\n  got  %s\n  want %s\n", r.what, a.c_str(), r.items.c_str());
        }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        unit_output_reader reader;
        EXPECT_EQ(run_script(r.script, -1, reader), r.items);
        EXPECT_EQ(run_script(r.script, 0, reader), r.items) << "byte by byte";
        size_t longest = 0;
        for (const step& s : r.script)
            longest = std::max(longest, s.data.size());
        for (size_t k = 1; k < longest; ++k)
            ASSERT_EQ(run_script(r.script, static_cast<int>(k), reader), r.items) << "cut at byte " << k;
    }
}

// Where a frame may go out: only where the reader knows its place.
TEST(UnitOutputReader, AFrameGoesOutOnlyWhereThePlaceIsKnown)
{
    unit_output_reader r;
    auto feed = [&](const std::string& s) {
        reader_feed(r, reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<int>(s.size()));
    };
    reader_reset(r);
    EXPECT_FALSE(reader_may_send(r)) << "after an open";
    r.trailers[1] = {trailer_state::known, {'K', '\n'}};
    feed(gga.substr(30));
    EXPECT_FALSE(reader_may_send(r)) << "the tail of a sentence seen begin nowhere";
    feed(rmc.substr(0, 10));
    EXPECT_FALSE(reader_may_send(r)) << "a sentence begun where the place is unknown";
    feed(rmc.substr(10) + gga.substr(0, 10));
    EXPECT_TRUE(reader_may_send(r)) << "a whole sentence came: the place is known, the next is coming";
    reader_quiet_line(r);
    feed(wrong_check("GPGGA,1") + "~" + wrong_check("GPGGA,2"));
    EXPECT_TRUE(reader_may_send(r)) << "a sentence with a wrong check, on a line that never pauses";
    feed("$GPGGA,1\r\n" + gga.substr(0, 10));
    EXPECT_TRUE(reader_may_send(r)) << "a sentence without a checksum";
    reader_expect(r, reply_form::mem_read);
    EXPECT_FALSE(reader_may_send(r)) << "a reply is awaited";
    feed(gga.substr(10) + j_reply.substr(0, 4));
    EXPECT_FALSE(reader_may_send(r)) << "the reply is coming";
    feed(j_reply.substr(4));
    EXPECT_TRUE(reader_exchange_over(r));
    EXPECT_FALSE(r.doubtful);
    EXPECT_TRUE(reader_may_send(r)) << "after a clean reply";
    feed("\x01");
    EXPECT_TRUE(r.doubtful) << "the reply ran on";
    EXPECT_FALSE(reader_may_send(r));
    reader_quiet_line(r);
    EXPECT_TRUE(reader_may_send(r)) << "a quiet line";
    reader_expect(r, reply_form::none);
    EXPECT_TRUE(reader_may_send(r)) << "the restart command draws nothing";
}

// What the waits' notices ask: what came, by kind.
TEST(UnitOutputReader, TallyCountsWhatCame)
{
    unit_output_reader r;
    reader_reset(r);
    std::string s =
        "\x07\x08"
        "!" +
        gga + wrong_check("GPGSA,A") + packet(1, 2, "$$") + rmc + "!";
    reader_feed(r, reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<int>(s.size()));
    reader_quiet_line(r);
    output_tally t = r.tally;
    EXPECT_EQ(t.sentences, 2);
    EXPECT_EQ(t.packets, 1);
    EXPECT_EQ(t.power_on_signals, 2);
    EXPECT_EQ(t.wrong_checks, 1);
    EXPECT_EQ(t.lines, 1);
    EXPECT_EQ(t.sentence_starts, 3);
    EXPECT_EQ(t.other_bytes, 2) << "a line is no other bytes";
    EXPECT_EQ(t.unplaced_bytes, 2) << "the two before the first whole sentence";
    reader_clear_tally(r);
    EXPECT_EQ(r.tally.sentences, 0);
}

// The readings of a doubtful question agree only where every examined byte
// does: a peer that answers true, wrong with the same first byte, true gives
// the true values.
TEST(UnitOutputReader, ReadingsAgreeInEveryExaminedByte)
{
    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    struct reading_row {
        const char* what;
        reply_form form;
        std::vector<std::string> readings;
        int agreeing_reading;  // the first that agrees with an earlier one; -1: none
        int agreed_with;
    } rows[] = {
        {"J: true, wrong in all but its first byte, true",
         reply_form::mem_read,
         {j_reply, "\x68" + std::string(7, 'x') + "K\n", j_reply},
         2,
         0},
        {"J: wrong only in its last memory byte",
         reply_form::mem_read,
         {j_reply, memory.substr(0, 7) + std::string("\0K\n", 3), memory.substr(0, 7) + "\x01K\n"},
         -1,
         -1},
        {"J: the two further bytes differ", reply_form::mem_read, {j_reply, memory + std::string(2, '\0')}, 1, 0},
        {"the text: only byte 40 differs",
         reply_form::text,
         {text_reply, text_reply.substr(0, 39) + "!" + text_reply.substr(40)},
         -1,
         -1},
        {"the text: only the two further bytes differ",
         reply_form::text,
         {text_reply, text_reply.substr(0, 40) + "??"},
         1,
         0},
        {"a page: only its acknowledgement differs",
         reply_form::page,
         {std::string(65, 'p') + "K", std::string(65, 'p') + "E"},
         -1,
         -1},
        {"a line: one a prefix of the other", reply_form::line, {"10\n\r", "105\n\r", "105\n\r"}, 2, 1},
        {"I: its second byte differs", reply_form::mem_write, {"K\n", "K\r", "K\n"}, 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reply_readings readings;
        int first = -1, with = -1;
        for (size_t i = 0; i < r.readings.size(); ++i) {
            int k = add_reading(readings, r.form, bytes(r.readings[i]), static_cast<int>(r.readings[i].size()));
            if (k >= 0 && first < 0) {
                first = static_cast<int>(i);
                with = k;
            }
        }
        EXPECT_EQ(first, r.agreeing_reading);
        EXPECT_EQ(with, r.agreed_with);
    }
    reply_readings full;
    for (int i = 0; i < max_readings + 2; ++i)
        add_reading(full, reply_form::mem_read, bytes(std::string(10, static_cast<char>('a' + i))), 10);
    EXPECT_EQ(full.count, max_readings) << "no reading is kept beyond the room";
}

}  // namespace
