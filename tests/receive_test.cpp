// SPDX-License-Identifier: GPL-2.0-or-later
// The receive routines, through the link's reader, fed by a scripted peer
// in process, on the line's clock.
#include "protocol/receive.h"

#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "serial/com_port.h"
#include "support/inprocess_port.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

const std::string gga = "$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*25\r\n";

struct receive_fixture : testing::Test {
    inprocess_line line;
    unit_link link;
    void SetUp() override
    {
        attach_line(link, line);
        link.stall_seconds = 0;
        std::memset(link.respstr, 0x55, sizeof link.respstr);
    }
    // The frame `command` goes out once the place is known, drawing `form`;
    // then the unit's side of it: `script`.
    void exchange(char command, reply_form form, const std::string& script)
    {
        link.cmdstr[0] = command;
        ASSERT_EQ(send_frame(link, 1, "frame", form), outcome::done);
        line_send(line, script);
    }
};

// Up to 8 bytes, to the first K, framed whole; a reply that runs on into
// bytes that begin no item is doubtful.
TEST_F(receive_fixture, GetAckReply)
{
    struct row {
        const char* what;
        std::string script;
        std::string stored;
        outcome o;
    } rows[] = {
        {"K", "K", "K", outcome::done},
        {"K after another byte", "xK", "xK", outcome::done},
        {"a sentence before the reply", gga + "EK", "EK", outcome::done},
        {"8 bytes and no K", "abcdefghij", "abcdefgh", outcome::doubtful},
        {"K, and a byte that begins no item", "KK", "K", outcome::doubtful},
    };
    testing::internal::CaptureStdout();
    for (const auto& r : rows)
        for (int lump : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (lump ? ", a byte at a time" : ", in lumps"));
            line.lump = lump;
            exchange('B', reply_form::ack_reply, r.script);
            EXPECT_EQ(get_ack_reply(link, link.respstr), r.o);
            EXPECT_EQ(std::string(link.respstr), r.stored);
            pause_reading(link, quiet_line_ms + 50);  // the place is found again
        }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reopens are silent";
}

TEST_F(receive_fixture, ExpectK)
{
    struct row {
        const char* what;
        std::string script;
        outcome o;
        std::string told;
    } rows[] = {
        {"K", "K", outcome::done, ""},
        {"K after a sentence", gga + "K", outcome::done, ""},
        {"any other byte", "k", outcome::refused, "Error: Expcting 'K', got 6b: k\n"},
        {"a refusal, run on or not", "EK", outcome::refused, "Error: Expcting 'K', got 45: E\n"},
        {"a K that runs on", "K~~", outcome::doubtful,
         "\nError: sim0 sends its GPS output, and the loader's acknowledgement could not be told from it; nothing was "
         "taken. Try again; if its GPS never pauses, switch the unit off and on and give the command before the "
         "GPS answers\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row's unit is in its running firmware: the K of the last
        // started no loader here.
        link.input.reader.loader = false;
        name_wait(link, "the loader's acknowledgement", nullptr);
        exchange('B', reply_form::ack, r.script);
        testing::internal::CaptureStdout();
        EXPECT_EQ(expect_k(link), r.o);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.told);
        pause_reading(link, quiet_line_ms + 50);
    }
}

TEST_F(receive_fixture, ExpectKOnAHangUp)
{
    exchange('B', reply_form::ack, "");
    line_hang_up(line);
    testing::internal::CaptureStdout();
    EXPECT_EQ(expect_k(link), outcome::reply_lost);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error: Expcting 'K', got 0: ", 0), 0u);
}

// The power-on signal is a lone `!`: not the start of a `!` sentence, and
// found among other bytes; `$` counts where it begins a sentence.
TEST_F(receive_fixture, WaitForCharAsksTheReader)
{
    const std::string bang_sentence = "!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24\r\n";
    struct row {
        const char* what;
        char wanted;
        std::string script;
        long signals;  // power-on signals the reader counted
    } rows[] = {
        {"after other bytes", '!', "abc!d", 1},
        {"a ! sentence first", '!', bang_sentence + "!", 1},
        {"the first $ of a sentence", '$', "!xyz$GPGGA,1", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reader_clear_tally(link.input.reader);
        line_send(line, r.script);
        wait_for_char(link, r.wanted);
        EXPECT_EQ(link.input.reader.tally.power_on_signals, r.signals);
        pause_reading(link, quiet_line_ms + 50);
    }
}

// A reopen would fail (the device is gone from its name) while the open
// port works on: a first K needs none.
TEST_F(receive_fixture, GetAckReplyTakesAFirstKWithoutReopening)
{
    line.opens_refused = true;
    exchange('B', reply_form::ack_reply, "K");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_ack_reply(link, link.respstr), outcome::done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a reopen here fails";
    EXPECT_EQ(line.opens, 0) << "no reopen";
    EXPECT_EQ(std::string(link.respstr), "K");
    EXPECT_NE(link.port.com_handle, port_invalid_handle) << "the port stays open";
}

// A port lost, then back: wait_for_char opens it again after its failed
// read, pauses between the opens that fail instead of spinning through them
// (a second or more each, on the line's clock), and finds the byte once the
// port is back. A reopened port's reader takes the unit's output from the
// end of an item on, so a sentence comes first, then other bytes and the
// signal.
TEST_F(receive_fixture, WaitForCharOutlastsALostPortWithoutSpinning)
{
    close_com_port(link.port);  // as a read that yields no byte leaves it
    line_hang_up(line, 5000);
    std::string body = "GPGGA,1";
    unsigned check = 0;
    for (char ch : body)
        check ^= static_cast<unsigned char>(ch);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", check);
    line_send(line, "$" + body + tail + "ab!c", 5500);
    auto start = line.now;
    testing::internal::CaptureStdout();
    wait_for_char(link, '!');
    std::string told = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link.input.reader.tally.power_on_signals, 1);
    EXPECT_GE(line.failed_opens, 4) << told;
    EXPECT_GE(line_seconds(line, start), 0.9 * line.failed_opens) << "paced";
    EXPECT_LE(line.opens, line.failed_opens + 1) << "no open after the port was back";
    EXPECT_NE(told.find("(sim0 is back)"), std::string::npos) << told;
}

}  // namespace
