// SPDX-License-Identifier: GPL-2.0-or-later
// Exchanges with the simulated unit run in process (support/inprocess_port.h):
// the link's frames, waits and notices against the unit's own logic, with no
// pseudo-terminal and no thread, on the line's clock. Bytes come one at a
// time and in lumps.
#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/queries.h"
#include "protocol/receive.h"
#include "serial/com_port.h"
#include "support/doubtful_replies.h"
#include "support/inprocess_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string gga = "$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*25\r\n";
const std::string hidden_reply = " sends its GPS output, and ";

// A unit that is on and answering, its receiver's output at 9600 baud.
sim_options talking(gps_profile gps, unsigned baud = 9600)
{
    sim_options o;
    o.started = true;
    o.gps = gps;
    o.gps_delay_ms = 0;
    o.baud = baud;
    return o;
}

struct unit_on_line {
    inprocess_line line;
    sim_unit unit;
    unit_link link;
    explicit unit_on_line(const sim_options& o, int lump = 0)
    {
        unit.opt = o;
        line.lump = lump;
        attach_unit(line, unit);
        attach_line(link, line);
        link.stall_seconds = 0;
    }
    ~unit_on_line() { sim_end_in_process(unit); }
    std::vector<int> memory(int at) const { return std::vector<int>(unit.i2c + at, unit.i2c + at + 8); }
    size_t frames() const { return unit.frames.size(); }
};

std::vector<int> ints(const unsigned char* b)
{
    return std::vector<int>(b, b + 8);
}

// J 10 on every receiver, its bytes one at a time and in lumps: the unit's
// eight bytes, asked once where nothing was in the way, and the reply's last
// byte kept in cmdstr[0].
TEST(Exchange, JOnEveryReceiver)
{
    for (gps_profile gps : {gps_profile::none, gps_profile::cycle, gps_profile::fast, gps_profile::rapid,
                            gps_profile::nonstop, gps_profile::slow, gps_profile::lengths, gps_profile::binary})
        for (int lump : {0, 1}) {
            SCOPED_TRACE("receiver " + std::to_string(static_cast<int>(gps)) + (lump ? ", a byte at a time" : ""));
            unit_on_line u(talking(gps), lump);
            for (int i = 0; i < 4; ++i) {
                unsigned char block[8] = {};
                ASSERT_EQ(mem_read_block(u.link, 0x10 + 8 * i, block), outcome::done);
                EXPECT_EQ(ints(block), u.memory(0x10 + 8 * i));
                EXPECT_EQ(u.link.cmdstr[0], '\n');
            }
            EXPECT_EQ(u.frames(), 4u) << "each J asked once";
        }
}

// Replies a unit must not give: each doubtful, asked again, never taken;
// the values are the unit's own. A unit that always answers so gets no
// value taken: the exchange is doubtful, and says the GPS output was in the way.
TEST(Exchange, ADoubtfulExchangeIsAskedAgain)
{
    for (const doubtful_reply_row& r : doubtful_reply_rows)
        for (int lump : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (lump ? ", a byte at a time" : ""));
            sim_options o = talking(gps_profile::none, r.baud);
            o.chatter_ms = 250;
            o.adapter_latency_ms = r.latency_ms;
            o.misreplies = {{r.how, 'J', r.nth}};
            unit_on_line u(o, lump);
            unsigned char block[8] = {};
            testing::internal::CaptureStdout();
            outcome got = mem_read_block(u.link, 0x10, block);
            std::string told = testing::internal::GetCapturedStdout();
            EXPECT_EQ(u.frames(), r.frames);
            if (r.nth == 0) {
                EXPECT_EQ(got, outcome::doubtful);
                EXPECT_EQ(told, "\nError: sim0" + hidden_reply +
                                    "the reply for I2C memory at 10 could not be told from it; nothing was taken. "
                                    "Try again; if its GPS never pauses, switch the unit off and on and give the "
                                    "command before the GPS answers\n");
            } else {
                EXPECT_EQ(got, outcome::done) << told;
                EXPECT_EQ(ints(block), u.memory(0x10));
            }
        }
}

// Two readings agree only where every byte that carries the answer does: a
// peer whose J trailer is CR LF, the end of every sentence, is read the safe
// way (each reading doubtful); it answers the true block, one that differs
// from it in all but its first byte, then the true block again: the true
// block is taken.
TEST(Exchange, ReadingsAgreeInAllEightBytes)
{
    const std::string truth = "$GP\x01\x02\x03\x04\x05", wrong = "$Gx\x7f\x7f\x7f\x7f\x7f";
    inprocess_line line;
    unit_link link;
    attach_line(link, line);
    int asked = 0;
    line.on_write = [&](inprocess_line& l) {
        if (l.written.size() % 3 == 0)
            line_send(l, (asked++ == 1 ? wrong : truth) + "\r\n");
    };
    unsigned char block[8] = {};
    EXPECT_EQ(mem_read_block(link, 0x10, block), outcome::done);
    EXPECT_EQ(ints(block), (std::vector<int>{0x24, 0x47, 0x50, 1, 2, 3, 4, 5}));
    EXPECT_EQ(asked, 3);
}

// The unit switched on while the prompt waited: its signal and the start of
// a sentence wait on the port. They go through the reader, which finds its
// place once the line is quiet: the block is asked once, and its bytes are
// taken as they came, not widened.
TEST(Exchange, StaleInputIsNeverTakenAsAReply)
{
    inprocess_line line;
    unit_link link;
    attach_line(link, line);
    line_send(line, "!$GPGGA,170000,3946.57,N");
    line.on_write = [](inprocess_line& l) {
        if (l.written.size() % 3 == 0)
            line_send(l, std::string("\x01\x80\x7f\xff\x00\x10\x20\x30K\n", 10));
    };
    unsigned char v[8] = {};
    EXPECT_EQ(mem_read_block(link, 0x10, v), outcome::done);
    EXPECT_EQ(line.written, std::string("J\x00\x10", 3)) << "asked once";
    EXPECT_EQ(ints(v), (std::vector<int>{1, 0x80, 0x7f, 0xff, 0, 0x10, 0x20, 0x30}));
}

// A stall period of 10 s, sat out on the line's clock: one notice, which
// names what came instead, then the wait goes on. Neither line ever answers:
// the read that could never end fails, and the reply is lost.
TEST(Exchange, StallNoticesOnTheLinesClock)
{
    struct row {
        const char* what;
        std::string script;  // sent every 100 ms for 20 s
        std::string notice;
    } rows[] = {
        {"a silent unit", "",
         "(nothing from sim0 for 10 s: waiting for the unit's I2C memory reply; is the unit in its running firmware, "
         "not in its loader? Switch it off and on again. Ctrl-C stops.)\n"},
        {"GPS output and no answer", gga,
         "(waiting for the unit's I2C memory reply on sim0 for 10 s: only GPS sentences arrive; is the unit in its "
         "running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.)\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        inprocess_line line;
        unit_link link;
        attach_line(link, line);
        link.stall_seconds = 10;
        for (int i = 0; i < 200 && !r.script.empty(); ++i)
            line_send(line, r.script, 100 * i);
        auto start = line.now;
        name_wait(link, "the unit's I2C memory reply",
                  "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C "
                  "stops.");
        unsigned char block[8];
        testing::internal::CaptureStdout();
        EXPECT_EQ(mem_read_block(link, 0x10, block), outcome::reply_lost);
        std::string told = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(line.stuck);
        EXPECT_EQ(told.find(r.notice), 0u) << told;
        EXPECT_EQ(told.find("(", 1), std::string::npos) << "one notice: " << told;
        EXPECT_NE(
            told.find("Error: reading the unit's reply for I2C memory at 10 from sim0 failed; the port is closed"),
            std::string::npos)
            << told;
        EXPECT_GE(line_seconds(line, start), r.script.empty() ? 10.0 : 19.9);
    }
}

// A unit that hangs up at a frame: the reply is lost, told once, and the next
// frame reopens the port first. Neither needs a pseudo-terminal.
TEST(Exchange, ALostReplyThenAnOutage)
{
    sim_options o = talking(gps_profile::none, 0);
    o.hangup_after = 2;
    unit_on_line u(o);
    unsigned char block[8] = {};
    ASSERT_EQ(mem_read_block(u.link, 0x10, block), outcome::done);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mem_read_block(u.link, 0x10, block), outcome::reply_lost);
    close_com_port(u.link.port);  // as the console does after a lost reply
    EXPECT_EQ(mem_read_block(u.link, 0x10, block), outcome::write_failed);
    std::string told = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        told.find("\nError: reading the unit's reply for I2C memory at 10 from sim0 failed; the port is closed\n"),
        std::string::npos)
        << told;
    EXPECT_NE(told.find("Error: sim0 is closed since a reply was lost, and cannot be opened again; nothing was sent."),
              std::string::npos)
        << told;
}

// The device check's queries and the loader's pages, against the unit's own
// logic: B's waits from the power-on signal, then C's loader and a page
// written and read back, a byte at a time.
TEST(Exchange, DeviceCheckQueriesThenAPage)
{
    sim_options o;
    o.power_on_ms = 2000;
    o.gps_delay_ms = 3000;
    unit_on_line u(o, 1);
    auto start = u.line.now;
    wait_for_char(u.link, signal_or_sentence);
    EXPECT_GE(line_seconds(u.line, start), 2.0) << "the power-on signal, 2 s after the start";
    wait_for_char(u.link, sentence_mark);
    EXPECT_GE(line_seconds(u.line, start), 5.0) << "the first sentence, 3 s after it";
    ASSERT_EQ(wait_for_status(u.link), outcome::done);
    const char* text = nullptr;
    ASSERT_EQ(query_line(u.link, exchange_kind::version_query, &text), outcome::done);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "105");
    ASSERT_EQ(send_byte_command(u.link, frame_loader_request), outcome::done);
    ASSERT_EQ(expect_k(u.link), outcome::done);
    unsigned char page[page_size];
    for (int i = 0; i < page_size; ++i)
        page[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(send_code_page(u.link, 3 * 32, page), outcome::done);
    ASSERT_EQ(expect_k(u.link), outcome::done);
    ASSERT_EQ(read_flash_page(u.link, 3 * 32), outcome::done);
    EXPECT_EQ(std::memcmp(u.link.respstr, page, page_size), 0);
}

}  // namespace
