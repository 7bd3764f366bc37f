// SPDX-License-Identifier: GPL-2.0-or-later
// The receive routines, through the link's reader, fed by a scripted peer on
// a pseudo-terminal.
#include "protocol/receive.h"

#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "serial/com_port.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

const std::string gga = "$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*25\r\n";

struct receive_fixture : testing::Test {
    pty_peer peer;
    unit_link link;
    ~receive_fixture() override { close_com_port(link.port); }
    void SetUp() override
    {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
        testing::internal::GetCapturedStdout();
        link.stall_seconds = 0;
        std::memset(link.respstr, 0x55, sizeof link.respstr);
    }
    // The frame `command` goes out once the place is known, drawing `form`;
    // then the unit's side of it: `script`.
    void exchange(char command, reply_form form, const std::string& script)
    {
        link.cmdstr[0] = command;
        ASSERT_EQ(send_frame(link, 1, "frame", form), outcome::done);
        peer.send(script);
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
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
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
         "\nError: " + peer.path +
             " sends its GPS output, and the loader's acknowledgement could not be told from it; nothing was "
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
    peer.hang_up();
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
        peer.send(r.script);
        wait_for_char(link, r.wanted);
        EXPECT_EQ(link.input.reader.tally.power_on_signals, r.signals);
        pause_reading(link, quiet_line_ms + 50);
    }
}

// The port reopened through a link that is then removed: the open port works
// on, and every later open fails, as for a cable pulled out.
void open_through_vanishing_link(unit_link& link, const pty_peer& peer, const std::string& node)
{
    ASSERT_EQ(::symlink(peer.path.c_str(), node.c_str()), 0);
    close_com_port(link.port);
    ASSERT_TRUE(open_com_port(link.port, node.c_str()));
    ASSERT_EQ(::unlink(node.c_str()), 0);
}

TEST_F(receive_fixture, GetAckReplyTakesAFirstKWithoutReopening)
{
    temp_dir dir;
    std::string node = dir.file("port");
    testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(open_through_vanishing_link(link, peer, node));
    testing::internal::GetCapturedStdout();
    exchange('B', reply_form::ack_reply, "K");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_ack_reply(link, link.respstr), outcome::done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a reopen here fails";
    EXPECT_EQ(std::string(link.respstr), "K");
    EXPECT_NE(link.port.com_handle, port_invalid_handle) << "the port stays open";
}

// A port lost, then back: wait_for_char opens it again after its failed
// read, pauses between the opens that fail instead of spinning through them,
// and finds the byte once the port is back. The port comes back once a
// failed reopen has been told; the child's deadline ends a wait that never
// reopens.
TEST_F(receive_fixture, WaitForCharOutlastsALostPortWithoutSpinning)
{
    temp_dir dir;
    std::string node = dir.file("port");
    ASSERT_NO_FATAL_FAILURE(open_through_vanishing_link(link, peer, node));
    close_com_port(link.port);  // as a read that yields no byte leaves it
    EXPECT_EXIT(
        {
            alarm(120);  // a wait that never reopens ends here, killed by SIGALRM
            std::string capture = dir.file("out");
            std::FILE* out = std::freopen(capture.c_str(), "w", stdout);
            if (!out)
                _exit(3);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            std::thread back([&] {
                while (read_text_file(capture).find("while opening com port") == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (::symlink(peer.path.c_str(), node.c_str()) != 0)
                    _exit(4);
                // Once the port is back: a reopened port's reader takes the
                // unit's output from the end of an item on, so a sentence
                // comes first, then other bytes and the signal.
                while (read_text_file(capture).find("is back)") == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::string body = "GPGGA,1";
                unsigned check = 0;
                for (char ch : body)
                    check ^= static_cast<unsigned char>(ch);
                char tail[8];
                std::snprintf(tail, sizeof tail, "*%02X\r\n", check);
                peer.send("$" + body + tail + "ab!c");
            });
            auto start = std::chrono::steady_clock::now();
            wait_for_char(link, '!');
            back.join();
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            size_t failed = count_of(read_text_file(capture), "while opening com port");
            // Paced: a second or more for each reopen after the first.
            std::fprintf(stderr, "%s\n", seconds >= 0.9 * static_cast<double>(failed) ? "paced" : "spun");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^paced\n");
}

}  // namespace
