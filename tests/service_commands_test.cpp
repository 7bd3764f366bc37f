// SPDX-License-Identifier: GPL-2.0-or-later
// The other service commands (0, 1, M, R, Z), through the real binary on the
// simulated unit or a scripted peer.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

std::string dump_lines(const std::uint8_t* page)
{
    std::string out = "\n";
    char line[64];
    unsigned sum = 0;
    for (int i = 0; i < 64; ++i) {
        std::snprintf(line, sizeof line, "%x\n", static_cast<int>(static_cast<signed char>(page[i])));
        out += line;
        sum += page[i];
    }
    std::snprintf(line, sizeof line, "Check is %x, actual check is %x\n",
                  static_cast<int>(static_cast<signed char>(sum)), static_cast<int>(static_cast<signed char>(sum)));
    return out + line;
}

TEST_F(service_fixture, DumpThenWriteTheFirstPage)
{
    std::vector<unsigned char> low(128);
    for (int i = 0; i < 128; ++i)
        low[i] = static_cast<unsigned char>(i * 37 + 5);
    low[64] = 0x80;
    low[65] = 0x7F;
    write_text_file(dir.file("flash.hex"), hex_records(0, low) + ":00000001FF\n");
    sim_options o;
    o.flash_hex = dir.file("flash.hex");
    o.gps_delay_ms = 60000;
    sim.start(o);
    std::vector<std::uint8_t> page0(sim.unit.flash, sim.unit.flash + 64),
        page1(sim.unit.flash + 64, sim.unit.flash + 128);
    // The R after the Z reads the new first page: a K that the Z left unread would
    // be taken as the page's first byte.
    run_result r =
        run_torvanel({.args = {sim.port(), fw}, .input = "Z C R Z R", .power_on_prompt = &sim.unit, .timeout_s = 60});
    EXPECT_EQ(r.status, 1) << "the refused Z is a failed command";
    std::string out = r.out.substr(r.out.find(prompt));
    EXPECT_EQ(out.rfind(prompt + "Z: no page has been read with R yet; nothing written\n" + prompt, 0), 0u) << out;
    size_t dumps = out.find("\n\n", out.find("update the image."));
    ASSERT_NE(dumps, std::string::npos);
    EXPECT_EQ(out.substr(dumps + 2), prompt + dump_lines(page0.data()) + dump_lines(page1.data()) + prompt +
                                         "Z: the page was written at word address 0 (the loader's page)\n" + prompt +
                                         dump_lines(page1.data()) + dump_lines(page1.data()) + prompt + "\n");
    EXPECT_NE(out.find("\n7f\n"), std::string::npos);
    EXPECT_NE(out.find("\nffffff80\n"), std::string::npos);
    sim.stop();
    EXPECT_EQ(std::memcmp(sim.unit.flash, page1.data(), 64), 0) << "word 0 now holds the page from word 0x20";
    std::vector<std::string> frames = sim.frames();
    ASSERT_EQ(frames.size(), 6u) << "the refused Z sends nothing";
    unsigned sum = 0;
    for (unsigned char c : page1)
        sum += c;
    std::string check = hex_of({static_cast<unsigned char>(sum)});
    EXPECT_EQ(frames, (std::vector<std::string>{"B", "R 000000", "R 200020", "W 0000" + hex_of(page1) + check,
                                                "R 000000", "R 200020"}));
}

// A page whose check byte does not match its bytes is dumped as it came, but
// Z does not write it over the unit's first page; a later R that passes its
// check gives Z its page again.
TEST_F(service_fixture, ZWritesNoPageThatFailedItsCheck)
{
    sim_options o;
    o.corrupt_check = 1;  // the page at word address 0x20; the flash is erased: its bytes sum to c0
    o.gps_delay_ms = 60000;
    sim.start(o);
    run_result r =
        run_torvanel({.args = {sim.port(), fw}, .input = "C R Z", .power_on_prompt = &sim.unit, .timeout_s = 60});
    EXPECT_EQ(r.status, 1) << "the refused Z is a failed command";
    EXPECT_NE(
        r.out.find(
            "Check is ffffffc0, actual check is ffffffc1\n" + prompt +
            "Z: the page kept by R failed its check (check is ffffffc0, actual check is ffffffc1); nothing written. "
            "Type R again\n" +
            prompt + "\n"),
        std::string::npos)
        << r.out;
    sim.stop();
    std::vector<std::string> frames = sim.frames();
    EXPECT_EQ(frames, (std::vector<std::string>{"B", "R 000000", "R 200020"})) << "nothing written";
}

TEST_F(service_fixture, RestartAndText)
{
    if (windows_build())
        GTEST_SKIP() << "the restart's first bytes come before the slower Windows build sends T, which drops them";
    start();
    std::string out = run("0 1");
    std::string expected = "Attempting to restart\n" + prompt + "Reading text from deviceget_cmd_l\nLen is 40\n";
    // The restart sends '!' at once, before the text reply: a bounded reading
    // cannot begin there, so the text is asked again, and the second reading,
    // bounded, is taken.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_NE(out.find("Got a char, i is 0 c is 4d:M\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Retstr is Marlisk GPS firmware 105"), std::string::npos) << out;
    sim.stop();
    EXPECT_EQ(sim.unit.restarts, 1);
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"0", "T", "T"}));
}

TEST_F(service_fixture, TextQuery)
{
    start();
    std::string out = run("1");
    std::string text = "Marlisk GPS firmware 105                ";
    std::string expected = "Reading text from deviceget_cmd_l\nLen is 40\n";
    char line[80];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(line, sizeof line, "Got a char, i is %x c is %x:%c\n", i, text[i], text[i]);
        expected += line;
    }
    EXPECT_EQ(out, expected + "Retstr is " + text + " \n" + prompt + "\n");
}

// The unit's text reaches the console as text: escape sequences from the wire
// could clear the screen and draw a message the program never printed.
TEST_F(service_fixture, TheUnitsTextIsShownEscaped)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    std::string text = "\x1b[2J\x1b[HUpdate complete\r\n\x07\x7f\x9b\xc2\x9b\xff\\";
    text += std::string(40 - text.size(), 'x');
    std::string received;
    auto unit = [&](int) {
        if (read_until(peer, 'T', &received))
            peer.send(text + "\n\r");
        else
            ADD_FAILURE() << "no text query";
    };
    run_request req{.args = {peer.path, fw}, .input = "1", .timeout_s = 30};
    req.script = unit;
    run_result r = run_torvanel(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received, "T");
    for (size_t i = 0; i < r.out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(r.out[i]);
        ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << "byte " << std::hex << int(c) << " at " << i;
    }
    const std::string shown =
        "\\x1b[2J\\x1b[HUpdate complete\\x0d\n\\x07\\x7f\\x9b\\xc2\\x9b\\xff\\" + std::string(40 - 31, 'x');
    EXPECT_NE(r.out.find("Got a char, i is 0 c is 1b:\\x1b\n"), std::string::npos);
    EXPECT_NE(r.out.find("Got a char, i is 1a c is ffffff9b:\\x9b\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nRetstr is " + shown + " \n" + prompt + "\n"), std::string::npos) << r.out;
}

TEST_F(service_fixture, MonitorCopiesEveryByte)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    std::string bytes(
        "\x00"
        "a\nb\rc\xff"
        "EOT",
        10);
    // Sent once the program waits in M: bytes from before it started are dropped.
    run_request req{.args = {peer.path, fw}, .input = "M", .stop_at = "EOT", .timeout_s = 30};
    bool sent = false;
    run_result r = run_torvanel(req, [&](const std::string& out) {
        if (!sent && out.find(prompt) != std::string::npos) {
            peer.send(bytes);
            sent = true;
        }
    });
    EXPECT_FALSE(r.timed_out);
    // Before the first byte, one line says how the monitor ends.
    EXPECT_EQ(r.out.substr(r.out.rfind(prompt) + prompt.size()),
              "(M: copying everything the unit sends; it ends only with Ctrl-C, which ends the program)\n" + bytes);
}

double cpu_seconds_of_children()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The unit hangs up at the text query, so the monitor that follows reads a lost
// port: it pauses between its reads instead of spinning a core. The program is
// watched for two seconds, then killed: the monitor never returns.
TEST_F(service_fixture, MonitorPausesOnALostPort)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    sim_options o;
    o.hangup_after = 1;
    start(o);
    double before = cpu_seconds_of_children();
    run_result r = run_torvanel({.args = {sim.port(), fw}, .input = "1 M", .timeout_s = 2});
    double used = cpu_seconds_of_children() - before;
    EXPECT_TRUE(r.timed_out) << r.out;
    EXPECT_LT(used, 0.5) << "processor seconds used in two seconds on a lost port";
}

}  // namespace
