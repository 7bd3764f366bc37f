// SPDX-License-Identifier: GPL-2.0-or-later
// A unit that relays its GPS receiver's output while it is asked, end to end:
// the real binary on the simulated unit, paced at wire speed, with the output
// of real receivers, and on scripted peers; the values must be the quiet
// unit's, or the command must fail saying so.
#include "support/doubtful_replies.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

const std::string end_record = ":00000001FF\n";

// Version 106 for model 9 (a unit of 105 gets "Everything looks OK"), and
// code pages 3 and 4 for F.
std::string firmware(const temp_dir& dir)
{
    std::string path = dir.file("fw.hex");
    std::vector<unsigned char> code(128);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<unsigned char>(i * 37 + 11);
    write_text_file(path, hex_records(0x00C0, code) + hex_records(0x1DF8, {1, 0, 6, 0, 0, 0, 9}) + end_record);
    return path;
}

const std::string unit_found =
    "\n\n--> CURRENT FIRMWARE VERSION 105\n--> CURRENT HARDWARE MODEL 9 (2-meter amplified "
    "adf7012)\n\nEverything looks OK: Enter 'F' to update the firmware\n";

const std::string hidden_reply = " sends its GPS output, and ";

// The lines of eight values that J prints.
std::vector<std::string> value_lines(const std::string& out)
{
    static const std::regex eight("^([0-9a-f]+ ){7}[0-9a-f]+$");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (std::regex_match(line, eight))
            lines.push_back(line);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The line J prints for the eight I2C memory bytes from `address`.
std::string values_of(const std::uint8_t* memory, int address)
{
    std::string line;
    char b[16];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(b, sizeof b, i ? " %x" : "%x", static_cast<int>(static_cast<signed char>(memory[address + i])));
        line += b;
    }
    return line;
}

sim_options talking(gps_profile gps, unsigned baud, int gps_delay_ms = 0)
{
    sim_options o;
    o.started = true;
    o.gps = gps;
    o.baud = baud;
    o.gps_delay_ms = gps_delay_ms;
    return o;
}

// The track of the built-in flight as a quiet unit gives it.
const std::string& quiet_track()
{
    static std::string kml;
    if (kml.empty()) {
        temp_dir dir;
        sim_thread unit;
        sim_options o;
        o.started = true;
        unit.start(o);
        std::string path = dir.file("quiet.kml");
        run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = "+" + path + "\n"});
        EXPECT_EQ(got.status, 0) << got.out;
        kml = read_text_file(path);
    }
    return kml;
}

struct track_row {
    const char* what;
    gps_profile gps;
    int gps_delay_ms;  // 0: the receiver talks as the program starts; else it starts that late
    int wrong_check_every;
    int stray_every = 0;  // a stray byte after every Nth item, and so before some replies
    int latency_ms = 0;   // the adapter's latency timer: 0, the bytes one at a time
    bool no_checksums = false;
};

class TrackOnATalkativeUnit : public testing::TestWithParam<track_row> {};

// + writes the quiet unit's file byte for byte, whether the receiver was
// talking when the program started or began in the middle of the run. At
// 38400 baud, so that a run takes seconds; the receivers keep their rates.
TEST_P(TrackOnATalkativeUnit, EqualsTheQuietUnitsFile)
{
    const track_row& r = GetParam();
    SCOPED_TRACE(r.what);
    temp_dir dir;
    sim_thread unit;
    sim_options o = talking(r.gps, 38400, r.gps_delay_ms);
    o.wrong_check_every = r.wrong_check_every;
    o.stray_every = r.stray_every;
    o.adapter_latency_ms = r.latency_ms;
    o.no_checksums = r.no_checksums;
    unit.start(o);
    std::string path = dir.file("track.kml");
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = "+" + path + "\n", .timeout_s = 120});
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out.find(hidden_reply), std::string::npos) << got.out;
    EXPECT_EQ(read_text_file(path), quiet_track());
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, TrackOnATalkativeUnit,
    testing::Values(track_row{"1 Hz cycle, talking at the start", gps_profile::cycle, 0, 0},
                    track_row{"1 Hz cycle, beginning in the run", gps_profile::cycle, 1500, 0},
                    track_row{"0.5 Hz, talking at the start", gps_profile::slow, 0, 0},
                    track_row{"0.5 Hz, beginning in the run", gps_profile::slow, 1500, 0},
                    track_row{"1 Hz cycle, every third check wrong", gps_profile::cycle, 0, 3},
                    track_row{"1 Hz cycle, stray bytes, one at a time", gps_profile::cycle, 0, 0, 3},
                    track_row{"1 Hz cycle, stray bytes, 16 ms adapter", gps_profile::cycle, 0, 0, 3, 16},
                    track_row{"1 Hz cycle, no checksums", gps_profile::cycle, 0, 0, 0, 0, true}),
    [](const testing::TestParamInfo<track_row>& p) { return std::to_string(p.index); });

// Memory whose bytes begin sentences and packets now and then: 0x24, 0x21
// and 0xB5 followed by letters, 0x62 and anything.
std::string lookalike_memory(const temp_dir& dir)
{
    std::mt19937 rng(28);
    std::string m(4096, '\0');
    const char* starts[] = {"$GP", "!AI", "\xB5\x62", "$\x01", "!h"};
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<char>(rng() & 0xFF);
    for (size_t i = 0; i + 3 < m.size(); i += 8 + rng() % 40)
        std::memcpy(&m[i], starts[rng() % 5], 2);
    std::string path = dir.file("i2c.bin");
    write_text_file(path, m);
    return path;
}

// 300 J on a receiver that pauses 2 s between its bursts: every block the
// unit's, at 9600 baud, those that begin like a sentence or a packet too.
TEST(TalkativeUnit, EveryJOnASlowReceiverIsRight)
{
    temp_dir dir;
    sim_thread unit;
    sim_options o = talking(gps_profile::slow, 9600);
    o.i2c_file = lookalike_memory(dir);
    unit.start(o);
    std::string input;
    std::vector<std::string> expected;
    for (int n = 0; n < 300; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "J %x\n", n * 8);
        input += line;
        expected.push_back(values_of(unit.unit.i2c, n * 8));
    }
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = input, .timeout_s = 120});
    EXPECT_EQ(got.status, 0) << got.out.substr(0, 2000);
    EXPECT_EQ(value_lines(got.out), expected);
}

// 2000 I on a unit that talks at 5 Hz: each write is answered before the
// next goes out, so all are in the unit's memory when the program ends.
TEST(TalkativeUnit, EveryWriteIsInTheUnitWhenTheProgramEnds)
{
    temp_dir dir;
    sim_thread unit;
    unit.start(talking(gps_profile::fast, 38400));
    std::string input;
    std::vector<int> value(2000);
    for (int a = 0; a < 2000; ++a) {
        value[a] = (a * 7 + 3) & 0xFF;
        char line[32];
        std::snprintf(line, sizeof line, "I %x %x\n", a + 0x1000, value[a]);
        input += line;
    }
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = input, .timeout_s = 120});
    unit.stop();  // what the unit has not taken by now, it never took
    EXPECT_EQ(got.status, 0) << got.out.substr(got.out.size() > 2000 ? got.out.size() - 2000 : 0);
    int missing = 0;
    for (int a = 0; a < 2000; ++a)
        missing += unit.unit.i2c[a + 0x1000] != value[a];
    EXPECT_EQ(missing, 0);
}

// B on units whose receivers talk at every rate, among them sentences of
// every length up to the limit and packets with $ inside: the unit's own
// version and model every time.
TEST(TalkativeUnit, DeviceCheckOnEveryReceiver)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    for (gps_profile p :
         {gps_profile::fast, gps_profile::rapid, gps_profile::nonstop, gps_profile::lengths, gps_profile::binary}) {
        SCOPED_TRACE(static_cast<int>(p));
        for (int latency : {0, 16}) {
            SCOPED_TRACE("adapter latency " + std::to_string(latency));
            sim_thread unit;
            sim_options o;
            o.gps = p;
            o.baud = 9600;
            o.gps_delay_ms = 50;
            o.adapter_latency_ms = latency;
            unit.start(o);
            run_result got =
                run_torvanel({.args = {unit.port(), fw}, .input = "B", .power_on_prompt = &unit.unit, .timeout_s = 60});
            EXPECT_EQ(count_of(got.out, unit_found), 1u) << got.out;
            EXPECT_EQ(got.status, 0) << got.out;
        }
    }
}

// A unit whose every reply follows a sentence of the longest length, in one
// burst: B reads each, and asks each question once.
TEST(TalkativeUnit, DeviceCheckAfterAFullLengthSentence)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    std::string body = "PSIMT,";
    while (body.size() + 6 < 200)
        body += 'F';
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char check[8];
    std::snprintf(check, sizeof check, "*%02X\r\n", sum);
    const std::string longest = "$" + body + check;
    ASSERT_EQ(longest.size(), 200u);
    pty_peer peer;
    std::atomic<bool> power{false};
    std::atomic<int> questions{0};
    auto unit = [&](int pid) {
        bool signalled = false;
        while (::kill(pid, 0) == 0) {
            if (power && !signalled) {
                peer.send("!" + longest);
                signalled = true;
            }
            pollfd pf{peer.master, POLLIN, 0};
            char c = 0;
            if (poll(&pf, 1, 10) <= 0 || ::read(peer.master, &c, 1) != 1)
                continue;
            ++questions;
            if (c == '?')
                peer.send(longest + "OK\n\r");
            else if (c == 'V')
                peer.send(longest + "105\n\r");
            else if (c == 'M')
                peer.send(longest + "MODEL9\n\r");
        }
    };
    temp_dir dir;
    run_request req{.args = {peer.path, firmware(dir)}, .input = "B", .timeout_s = 30};
    req.script = unit;
    run_result got = run_torvanel(req, [&](const std::string& out) {
        if (out.find("now apply power") != std::string::npos)
            power = true;
    });
    EXPECT_EQ(count_of(got.out, unit_found), 1u) << got.out;
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(questions, 5) << "? once, V and M twice each: two readings that agree";
}

// C, then F, on a unit whose receiver talks until its loader takes over: the
// unit holds the image, also through an adapter that holds bytes 16 ms.
TEST(TalkativeUnit, CThenFOnATalkativeUnit)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    for (int latency : {0, 16}) {
        SCOPED_TRACE("adapter latency " + std::to_string(latency));
        sim_thread unit;
        sim_options o;
        o.gps = gps_profile::cycle;
        o.baud = 38400;
        o.gps_delay_ms = 0;
        o.adapter_latency_ms = latency;
        unit.start(o);
        run_result got =
            run_torvanel({.args = {unit.port(), fw}, .input = "C F", .power_on_prompt = &unit.unit, .timeout_s = 60});
        EXPECT_NE(got.out.find("--> Now, enter 'F' to update the image."), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("\nUpdate complete\n"), std::string::npos) << got.out;
        EXPECT_EQ(got.status, 0) << got.out;
        unit.stop();
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(unit.unit.flash[0xC0 + i], static_cast<std::uint8_t>(i * 37 + 11)) << i;
    }
}

// Replies a unit must not give: each doubtful, asked again, never taken;
// the values printed are the unit's own. A unit that always answers so gets
// no value taken at all: the command fails, saying the GPS output was in the way.
TEST(TalkativeUnit, ADoubtfulExchangeIsAskedAgain)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    for (const doubtful_reply_row& r : doubtful_reply_rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o = talking(gps_profile::none, r.baud);
        o.adapter_latency_ms = r.latency_ms;
        o.misreplies = {{r.how, 'J', r.nth}};
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw}, .input = "J 10", .timeout_s = 30});
        unit.stop();
        EXPECT_EQ(unit.frames().size(), r.frames);
        if (r.nth == 0) {
            EXPECT_EQ(value_lines(got.out), std::vector<std::string>{}) << got.out;
            EXPECT_NE(got.out.find("\nError: " + unit.port() + hidden_reply +
                                   "the reply for I2C memory at 10 could not be told from it; nothing was taken."),
                      std::string::npos)
                << got.out;
            EXPECT_EQ(got.status, 1);
        } else {
            EXPECT_EQ(value_lines(got.out), std::vector<std::string>{values_of(unit.unit.i2c, 0x10)}) << got.out;
            EXPECT_EQ(got.status, 0) << got.out;
        }
    }
}

// An acknowledgement that cannot be told from the GPS output is never
// answered by sending the frame again, nor taken: F stops, as at a refusal,
// and so does C, whether the doubtful reply to its loader request holds the
// K that would end it or the refusal that would have it ask again.
TEST(TalkativeUnit, ADoubtfulAcknowledgementStopsTheCommand)
{
    struct row {
        const char* what;
        std::string input;
        misreply_rule how;
        std::vector<std::pair<char, int>> naks;
        std::string hidden;      // what could not be told
        std::string also;        // said after it
        std::string never;       // what a command that went on would say
        std::string last_frame;  // how the one frame after the loader request begins; "": none
    } rows[] = {
        {"F: a page's K run on",
         "F",
         {misreply::run_on, 'W', 1},
         {},
         "the acknowledgement of code page 03",
         "To finish the update:",
         "Update complete",
         "W 6000"},
        {"C: the loader's K run on",
         "C",
         {misreply::run_on, 'B', 1},
         {},
         "the loader's acknowledgement",
         "",
         "Now, enter 'F'",
         ""},
        {"C: the loader's refusal run on",
         "C",
         {misreply::run_on, 'B', 1},
         {{'B', 1}},
         "the loader's acknowledgement",
         "",
         "Now, enter 'F'",
         ""},
    };
    temp_dir dir;
    std::string fw = firmware(dir);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o = talking(gps_profile::none, 0);
        o.started = r.input != "C";  // C powers the unit when it asks for power
        o.misreplies = {r.how};
        o.naks = r.naks;
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .power_on_prompt = o.started ? nullptr : &unit.unit,
                                       .timeout_s = 30});
        unit.stop();
        EXPECT_NE(got.out.find(hidden_reply + r.hidden + " could not be told from it"), std::string::npos) << got.out;
        if (!r.also.empty()) {
            EXPECT_NE(got.out.find(r.also), std::string::npos) << got.out;
        }
        EXPECT_EQ(got.out.find(r.never), std::string::npos) << got.out;
        EXPECT_EQ(got.status, 1);
        std::vector<std::string> frames = unit.frames();
        ASSERT_EQ(frames.size(), r.last_frame.empty() ? 1u : 2u) << "the loader request, the frame it was for, no more";
        EXPECT_EQ(frames[0], "B");
        if (!r.last_frame.empty()) {
            EXPECT_EQ(frames[1].rfind(r.last_frame, 0), 0u) << frames[1];
        }
    }
}

// The text query and J on a receiver that mixes binary packets, $ bytes
// inside them, into its output.
TEST(TalkativeUnit, PacketsAmongTheSentences)
{
    temp_dir dir;
    sim_thread unit;
    unit.start(talking(gps_profile::binary, 9600));
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = "1 J 10 1", .timeout_s = 60});
    EXPECT_EQ(count_of(got.out, "Retstr is Marlisk GPS firmware 105                 \n"), 2u) << got.out;
    EXPECT_EQ(value_lines(got.out), std::vector<std::string>{values_of(unit.unit.i2c, 0x10)}) << got.out;
    EXPECT_EQ(got.status, 0) << got.out;
}

struct stall_env {
    stall_env() { setenv("TORVANEL_STALL_SECONDS", "1", 1); }
    ~stall_env() { unsetenv("TORVANEL_STALL_SECONDS"); }
};

// `count` J from address 0 in one piped input, and the lines they must print.
std::pair<std::string, std::vector<std::string>> j_run(const sim_thread& unit, int count)
{
    std::string input;
    std::vector<std::string> expected;
    for (int n = 0; n < count; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "J %x\n", n * 8);
        input += line;
        expected.push_back(values_of(unit.unit.i2c, n * 8));
    }
    return {input, expected};
}

// A receiver that puts a stray byte (a space, 0x00, 0xFF, an empty line)
// between its items about once a cycle, and so now and then between a frame
// and its reply: each J of a long piped run prints the unit's block, whether
// the bytes come one at a time (a 16550 at trigger 1, an adapter at 1 ms) or
// in lumps. So on units whose trailers are two equal bytes, begin with $, or
// vary.
struct stray_row {
    const char* what;
    gps_profile gps;
    int latency_ms;
    reply_trailer trailer;
    int commands;
};

class StrayBytes : public testing::TestWithParam<stray_row> {};

TEST_P(StrayBytes, ShiftNoReply)
{
    const stray_row& r = GetParam();
    SCOPED_TRACE(r.what);
    temp_dir dir;
    sim_thread unit;
    sim_options o = talking(r.gps, 9600);
    o.stray_every = 7;
    o.adapter_latency_ms = r.latency_ms;
    o.mem_trailer = r.trailer;
    o.i2c_file = lookalike_memory(dir);
    unit.start(o);
    auto [input, expected] = j_run(unit, r.commands);
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)}, .input = input, .timeout_s = 120});
    EXPECT_EQ(got.status, 0) << got.out.substr(0, 3000);
    EXPECT_EQ(value_lines(got.out), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strays, StrayBytes,
    testing::Values(stray_row{"1 Hz cycle, one at a time", gps_profile::cycle, 0, {"K\n", ""}, 256},
                    stray_row{"1 Hz cycle, 1 ms adapter", gps_profile::cycle, 1, {"K\n", ""}, 256},
                    stray_row{"1 Hz cycle, 16 ms adapter", gps_profile::cycle, 16, {"K\n", ""}, 256},
                    stray_row{"10 Hz, one at a time", gps_profile::rapid, 0, {"K\n", ""}, 128},
                    stray_row{"a trailer of two equal bytes", gps_profile::cycle, 0, {std::string(2, '\0'), ""}, 64},
                    stray_row{"a trailer that begins with $", gps_profile::cycle, 0, {"$G", ""}, 64},
                    stray_row{"trailers that vary", gps_profile::cycle, 0, {"K\n", "\r\n"}, 64}),
    [](const testing::TestParamInfo<stray_row>& p) { return std::to_string(p.index); });

// The first reply of each form is the one its trailer is learned from: a
// stray byte or a sentence start broken off before it leaves that reading
// unbounded, and the question is asked again, never taken shifted.
TEST(TalkativeUnit, TheTrailerIsLearnedFromABoundedReading)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    struct row {
        const char* what;
        misreply how;
        char kind;
        std::string input;
        std::string expected;  // a line of the output
    } rows[] = {
        {"a stray byte before the first J", misreply::after_stray, 'J', "J 10", ""},
        {"a sentence start broken off before the first J", misreply::after_broken_start, 'J', "J 10", ""},
        {"a stray byte before the first text", misreply::after_stray, 'T', "1",
         "Retstr is Marlisk GPS firmware 105                 \n"},
        {"a stray byte before the first I", misreply::after_stray, 'I', "I 10 5a J 10", "5a "},
    };
    for (const auto& r : rows) {
        for (int latency : {0, 16}) {
            SCOPED_TRACE(std::string(r.what) + ", latency " + std::to_string(latency));
            sim_thread unit;
            sim_options o = talking(gps_profile::cycle, 9600);
            o.adapter_latency_ms = latency;
            o.misreplies = {{r.how, r.kind, 1}};
            unit.start(o);
            run_result got = run_torvanel({.args = {unit.port(), fw}, .input = r.input, .timeout_s = 60});
            unit.stop();
            EXPECT_EQ(got.status, 0) << got.out;
            std::vector<std::string> frames = unit.frames();
            EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [&](const std::string& f) { return f[0] == r.kind; }),
                      2)
                << "the first reading was not taken";
            if (r.kind == 'J')
                EXPECT_EQ(value_lines(got.out), std::vector<std::string>{values_of(unit.unit.i2c, 0x10)}) << got.out;
            else
                EXPECT_NE(got.out.find(r.expected), std::string::npos) << got.out;
        }
    }
}

// Memory that holds a whole binary packet, or a whole sentence, is memory:
// J prints it, on a quiet unit and on a talkative one.
TEST(TalkativeUnit, MemoryThatHoldsAnItemIsMemory)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    std::string m(sim_i2c_size, '\x11');
    const std::string packet8("\xB5\x62\x06\x01\x00\x00\x07\x1b", 8);  // a whole packet of no payload
    const std::string sentence = "$GPTXT,1*20\r\n";
    m.replace(0x10, packet8.size(), packet8);
    m.replace(0x40, sentence.size(), sentence);
    std::string path = dir.file("i2c.bin");
    write_text_file(path, m);
    for (gps_profile gps : {gps_profile::none, gps_profile::cycle}) {
        SCOPED_TRACE(static_cast<int>(gps));
        sim_thread unit;
        sim_options o = talking(gps, 9600);
        o.i2c_file = path;
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw}, .input = "J 10 J 40 J 48", .timeout_s = 60});
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_EQ(value_lines(got.out),
                  (std::vector<std::string>{values_of(unit.unit.i2c, 0x10), values_of(unit.unit.i2c, 0x40),
                                            values_of(unit.unit.i2c, 0x48)}))
            << got.out;
    }
}

// Code pages that begin with a whole sentence or a whole binary packet (a
// receiver's set-up strings in the firmware) are written and read back: the
// loader relays no GPS output, and its page replies are pages. So for -v.
TEST(TalkativeUnit, PagesThatBeginLikeItemsAreVerified)
{
    temp_dir dir;
    std::string sentence = "$PMTK314,0,1,0,1,1,5,0,0,0,0,0,0,0,0,0,0,0,0,0*2C\r\n";
    std::string packet("\xB5\x62\x06\x08\x06\x00\xC8\x00\x01\x00\x01\x00\xDE\x6A", 14);
    std::vector<unsigned char> code(128, 0x5A);
    std::copy(sentence.begin(), sentence.end(), code.begin());
    std::copy(packet.begin(), packet.end(), code.begin() + 64);
    std::string fw = dir.file("items.hex");
    write_text_file(fw, hex_records(0x00C0, code) + hex_records(0x1DF8, {1, 0, 6, 0, 0, 0, 9}) + end_record);
    for (gps_profile gps : {gps_profile::none, gps_profile::cycle}) {
        SCOPED_TRACE(static_cast<int>(gps));
        sim_thread unit;
        unit.start(talking(gps, 9600));
        run_result got = run_torvanel({.args = {unit.port(), fw}, .input = "F", .timeout_s = 60});
        EXPECT_NE(got.out.find("\nUpdate complete\n"), std::string::npos) << got.out;
        EXPECT_EQ(got.status, 0) << got.out;
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(unit.unit.flash[0xC0 + i], code[i]) << i;
        run_result verify = run_torvanel({.args = {unit.port(), fw, "-v"}, .input = "F", .timeout_s = 60});
        EXPECT_NE(verify.out.find("\nUpdate complete\n"), std::string::npos) << verify.out;
        EXPECT_EQ(verify.status, 0) << verify.out;
    }
}

// A receiver that sends no checksums, with pauses shorter than a quiet line
// or none: J ends, and prints the unit's block.
TEST(TalkativeUnit, SentencesWithoutChecksums)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    for (gps_profile gps : {gps_profile::rapid, gps_profile::nonstop, gps_profile::cycle}) {
        SCOPED_TRACE(static_cast<int>(gps));
        sim_thread unit;
        sim_options o = talking(gps, 9600);
        o.no_checksums = true;
        unit.start(o);
        auto [input, expected] = j_run(unit, 64);
        run_result got = run_torvanel({.args = {unit.port(), fw}, .input = input, .timeout_s = 60});
        EXPECT_FALSE(got.timed_out);
        EXPECT_EQ(got.status, 0) << got.out.substr(0, 2000);
        EXPECT_EQ(value_lines(got.out), expected);
    }
}

// The unit's power-on signal after the program's own restart answers the B
// typed after it: B goes on to the GPS's first sentence and the device
// check, with no power cycle asked for.
TEST(TalkativeUnit, TheRestartsSignalAnswersB)
{
    temp_dir dir;
    sim_thread unit;
    sim_options o;
    o.started = true;
    o.gps_delay_ms = 300;
    unit.start(o);
    // B is typed once the restart's signal waits on the port, as a user types it.
    auto signal_waits = [&] {
        pollfd at_port{unit.unit.own_slave, POLLIN, 0};
        EXPECT_EQ(poll(&at_port, 1, 10000), 1) << "the power-on signal reached the port";
    };
    run_result got = run_torvanel({.args = {unit.port(), firmware(dir)},
                                   .input = "0\n",
                                   .timeout_s = 30,
                                   .then_at = "Attempting to restart\n" + prompt,
                                   .then = signal_waits,
                                   .then_input = "B\n"});
    EXPECT_EQ(count_of(got.out, unit_found), 1u) << got.out;
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(unit.unit.restarts, 1);
}

// The notice of a wait that receives bytes, but not what it waits for,
// tells what came, as the reader framed it. Each run stops at its notice.
TEST(TalkativeUnit, NoticesTellWhatCameInstead)
{
    stall_env env;
    temp_dir dir;
    std::string fw = firmware(dir);
    struct row {
        const char* what;
        sim_options o;
        std::string input;
        bool powered_when_asked;
        std::string notice;  // after "(waiting for "
    };
    sim_options receiver = talking(gps_profile::fast, 9600);  // on, talking: no power-on signal comes
    sim_options no_fix;
    no_fix.gps = gps_profile::fast;
    no_fix.baud = 9600;
    no_fix.gps_delay_ms = 50;
    no_fix.not_ok_queries = 1 << 30;
    row rows[] = {
        {"B on a GPS receiver", receiver, "B", false,
         "the unit's power-on signal on PORT for 1 s: only GPS sentences arrive; PORT may be a GPS receiver and not "
         "the unit, or the unit was on already: switch it off and on again. Ctrl-C stops.)"},
        {"B on a unit whose status never says OK", no_fix, "B", true,
         "the unit's status reply on PORT for 1 s: only GPS sentences and status replies that do not say OK arrive; "
         "the unit does not answer, or its GPS is not ready yet: wait, or switch the unit off and on again. Ctrl-C "
         "stops.)"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        unit.start(r.o);
        std::string notice = "(waiting for " + std::regex_replace(r.notice, std::regex("PORT"), unit.port());
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .power_on_prompt = r.powered_when_asked ? &unit.unit : nullptr,
                                       .stop_at = notice,
                                       .timeout_s = 30});
        EXPECT_FALSE(got.timed_out) << got.out;
        EXPECT_EQ(count_of(got.out, "(nothing from"), 0u) << got.out;
    }
    if (windows_build())
        return;  // the scripted peer has no COM port link
    // A frame that waits for a place to go out names its own wait, whatever
    // the command before it named: here the restart, on a line of bytes with
    // no pause and no sentence.
    SCOPED_TRACE("0 on a line that never pauses");
    pty_peer babbler;
    auto babble = [&](int pid) {
        while (::kill(pid, 0) == 0) {
            babbler.send(std::string(64, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const std::string restart_notice = "(waiting for a pause in the unit's output, to send the restart command 0 on " +
                                       babbler.path +
                                       " for 1 s: only bytes that begin no GPS sentence arrive, "
                                       "without a pause: nothing can be sent yet;";
    run_request restart{.args = {babbler.path, fw}, .input = "0", .stop_at = restart_notice, .timeout_s = 30};
    restart.script = babble;
    run_result got = run_torvanel(restart);
    EXPECT_FALSE(got.timed_out) << got.out;
}

// B on a unit that was on already: its notice says to switch it off and on
// again, and the `$` bytes that came before the power-on signal count for
// nothing after it. B then waits for the GPS's first sentence; the peer, a
// unit whose GPS has not started yet, sends none, so that wait's silence is
// told, and no question has gone out.
TEST(TalkativeUnit, BWaitsForTheGpsAfterThePowerCycleItsNoticeAdvised)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    stall_env env;
    temp_dir dir;
    pty_peer peer;
    std::atomic<bool> cycled{false};
    std::atomic<int> frames{0};
    auto unit = [&](int pid) {
        const std::string sentence = "$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*25\r\n";
        bool signalled = false;
        while (::kill(pid, 0) == 0) {
            if (cycled && !signalled) {
                peer.send("!");
                signalled = true;
            }
            if (!signalled)
                peer.send(sentence);
            pollfd pf{peer.master, POLLIN, 0};
            char c = 0;
            if (poll(&pf, 1, 100) > 0 && ::read(peer.master, &c, 1) == 1)  // the receiver's own rate
                ++frames;
        }
    };
    run_request req{.args = {peer.path, firmware(dir)}, .input = "B", .stop_at = "(nothing from", .timeout_s = 30};
    req.script = unit;
    run_result got = run_torvanel(req, [&](const std::string& out) {
        if (out.find("only GPS sentences arrive") != std::string::npos)
            cycled = true;
    });
    EXPECT_FALSE(got.timed_out) << got.out;
    EXPECT_NE(got.out.find("(nothing from " + peer.path + " for 1 s: waiting for the GPS's first position sentence"),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.out.find("Getting model and firmware version"), std::string::npos) << got.out;
    EXPECT_EQ(frames, 0) << "nothing is asked before the GPS has spoken";
}

}  // namespace
