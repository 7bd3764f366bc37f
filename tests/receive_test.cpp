// SPDX-License-Identifier: GPL-2.0-or-later
// The receive routines, fed by a scripted peer on a pseudo-terminal.
#include "protocol/receive.h"

#include "serial/com_port.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

constexpr char sentinel = '#';  // sent after each script; no script holds it

struct receive_fixture : testing::Test {
    pty_peer peer;
    unit_link link;
    ~receive_fixture() override { close_com_port(link.port); }
    void SetUp() override
    {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
        testing::internal::GetCapturedStdout();
        std::memset(link.respstr, 0x55, sizeof link.respstr);
    }
    // What the routine left unread of the script.
    std::string unread()
    {
        peer.send(std::string(1, sentinel));
        std::string left;
        char c;
        while (port_read(link.port.com_handle, &c, 1) == 1 && c != sentinel)
            left += c;
        return left;
    }
};

TEST_F(receive_fixture, GetLine)
{
    struct row {
        const char* what;
        std::string script;
        std::string text;
        std::string left;
        bool ended;  // at its line end, not at the limit
    } rows[] = {
        {"a line", "OK\n\r", "OK", "", true},
        {"an empty line", "\n\r", "", "", true},
        {"LF LF CR", "A\n\n\r", "A\n", "", true},
        {"CR LF does not end a line", "OK\r\nX\n\rY", "OK\r\nX", "Y", true},
        {"65 bytes with no line end", std::string(70, 'z'), std::string(63, 'z'), "zzzzz", false},
        {"63 bytes and the line end: the same text, ended", std::string(63, 'z') + "\n\rY", std::string(63, 'z'), "Y",
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.send(r.script);
        bool ended = !r.ended;
        EXPECT_EQ(get_line(link, link.respstr, &ended), 1);
        EXPECT_EQ(std::string(link.respstr), r.text);
        EXPECT_EQ(ended, r.ended);
        EXPECT_EQ(unread(), r.left);
    }
}

// What get_line keeps when a reply runs on from a GPS sentence's tail: the
// sentences end with CR LF, the unit's replies with LF CR.
TEST(ReplyText, OnlyTheUnitsOwnReply)
{
    struct row {
        std::string line;
        const char* reply;  // nullptr: no reply
    } rows[] = {
        {"OK", "OK"},
        {"", ""},
        {"$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*23\r\nOK", "OK"},
        {"0.9,1610,M,,*23\r\n105", "105"},
        {"*23\r\n$GPGGA,170001,3946.57,N\r\nMODEL9", "MODEL9"},
        {"\r\n", ""},
        {"$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*23\r\n$GPGGA,1", nullptr},
        {",10450.1", nullptr},
        {"$GPGGA", nullptr},
        {"OK\r", "OK\r"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        const char* got = reply_text(r.line.c_str());
        if (!r.reply) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.reply);
        }
    }
}

TEST_F(receive_fixture, GetLineHangUpClosesThePort)
{
    peer.hang_up();
    EXPECT_EQ(get_line(link, link.respstr), 0);
    EXPECT_EQ(link.respstr[0], 0x55) << "nothing stored, no terminator";
    EXPECT_EQ(link.port.com_handle, port_invalid_handle);
}

TEST_F(receive_fixture, GetAckReply)
{
    struct row {
        const char* what;
        std::string script;
        std::string stored;
        std::string left;
    } rows[] = {
        {"K at once", "KK", "K", "K"},
        {"K after another byte", "xKz", "xK", "z"},
        {"8 bytes and no K", "abcdefghij", "abcdefgh", "ij"},
    };
    testing::internal::CaptureStdout();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.send(r.script);
        get_ack_reply(link, link.respstr);
        EXPECT_EQ(std::string(link.respstr), r.stored);
        EXPECT_EQ(unread(), r.left);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reopens are silent";
}

TEST_F(receive_fixture, GetCmdL)
{
    std::string text = "0123456789abcdefghijABCDEFGHIJ\x80rstuvwxyz";
    peer.send(text + "\n\rnext");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_cmd_l(link, link.retstr, 40), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected = "Len is 40\n";
    char line[80];
    for (int i = 0; i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::snprintf(line, sizeof line,
                      c < 0x7F ? "Got a char, i is %x c is %x:%c\n" : "Got a char, i is %x c is %x:\\x%02x\n", i,
                      static_cast<int>(static_cast<signed char>(text[i])), c);
        expected += line;
    }
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("i is 1e c is ffffff80:\\x80\n"), std::string::npos) << "shown as text";
    EXPECT_EQ(std::string(link.retstr), text);
    EXPECT_EQ(unread(), "next");

    peer.send("\n\rafter");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_cmd_l(link, link.retstr, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Len is 0\n");
    EXPECT_EQ(link.retstr[0], 0);
    EXPECT_EQ(unread(), "after");
}

TEST_F(receive_fixture, GetCmdLHangUp)
{
    peer.send("abc");
    peer.hang_up();
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_cmd_l(link, link.retstr, 40), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(link.port.com_handle, port_invalid_handle);
}

TEST_F(receive_fixture, GetPageReplyTakesExactly65)
{
    std::string page;
    for (int i = 0; i < 65; ++i)
        page += static_cast<char>(0x80 + i);
    peer.send(page + "K");
    get_page_reply(link, link.respstr);
    EXPECT_EQ(std::string(link.respstr, 65), page);
    EXPECT_EQ(link.respstr[65], 0);
    expect_k(link);
}

// Any other byte is a refusal, told; the console then ends the program, so
// that nothing more is sent to the unit (tests/update_test.cpp).
TEST_F(receive_fixture, ExpectKRefusesAnyOtherByte)
{
    peer.send("k");
    testing::internal::CaptureStdout();
    EXPECT_EQ(expect_k(link), outcome::refused);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Expcting 'K', got 6b: k\n");
    peer.send("K");
    EXPECT_EQ(expect_k(link), outcome::done);
}

TEST_F(receive_fixture, ExpectKOnAHangUp)
{
    peer.hang_up();
    testing::internal::CaptureStdout();
    EXPECT_EQ(expect_k(link), outcome::reply_lost);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error: Expcting 'K', got 0: ", 0), 0u);
}

TEST_F(receive_fixture, WaitForCharDropsTheBytesBefore)
{
    peer.send("abc!d");
    wait_for_char(link, '!');
    EXPECT_EQ(unread(), "d");
}

}  // namespace

namespace {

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
    ASSERT_NO_FATAL_FAILURE(open_through_vanishing_link(link, peer, node));
    peer.send("KK");
    testing::internal::CaptureStdout();
    get_ack_reply(link, link.respstr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a reopen here fails";
    EXPECT_EQ(std::string(link.respstr), "K");
    EXPECT_EQ(unread(), "K") << "the port stays open";
}

// A port lost for a second, then back: wait_for_char opens it again after its
// failed read, pauses between the opens that fail instead of spinning through
// them, and finds the byte once the port is back. It runs in a child process
// with a deadline, since a wait that never reopens never ends.
TEST_F(receive_fixture, WaitForCharOutlastsALostPortWithoutSpinning)
{
    temp_dir dir;
    std::string node = dir.file("port");
    ASSERT_NO_FATAL_FAILURE(open_through_vanishing_link(link, peer, node));
    close_com_port(link.port);  // as a read that yields no byte leaves it
    peer.send("ab!c");
    EXPECT_EXIT(
        {
            alarm(20);  // a wait that never reopens ends here, killed by SIGALRM
            std::string capture = dir.file("out");
            std::FILE* out = std::freopen(capture.c_str(), "w", stdout);
            if (!out)
                _exit(3);
            // The length of the loss, not a wait for an event.
            std::thread back([&] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                if (::symlink(peer.path.c_str(), node.c_str()) != 0)
                    _exit(4);
            });
            wait_for_char(link, '!');
            back.join();
            std::fflush(stdout);
            std::fprintf(stderr, "found the byte after %zu failed reopens, \"%s\" left\n",
                         count_of(read_text_file(capture), "while opening com port"), unread().c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "found the byte after [0-9] failed reopens, \"c\" left\n");
}

}  // namespace
