// SPDX-License-Identifier: GPL-2.0-or-later
// A unit that relays its GPS sentences while it is asked: through the real
// binary on the simulated unit (which answers after the sentence it is
// sending) and on a scripted GPS, with and without an adapter that holds the
// bytes to the host for 16 ms.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

const std::string end_record = ":00000001FF\n";
const std::string sentence = "$GPGGA,170000,3946.57,N,10450.12,W,1,08,0.9,1610,M,,*23\r\n";

// Version 106 for model 9: a unit of 105 gets "Everything looks OK".
std::string firmware(const temp_dir& dir)
{
    std::string path = dir.file("fw.hex");
    write_text_file(path, hex_records(0x1DF8, {1, 0, 6, 0, 0, 0, 9}) + end_record);
    return path;
}

const std::string unit_found =
    "\n\n--> CURRENT FIRMWARE VERSION 105\n--> CURRENT HARDWARE MODEL 9 (2-meter amplified "
    "adf7012)\n\nEverything looks OK: Enter 'F' to update the firmware\n";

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
std::string values_of(const sim_unit& u, int address)
{
    std::string line;
    char b[16];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(b, sizeof b, i ? " %x" : "%x", static_cast<int>(static_cast<signed char>(u.i2c[address + i])));
        line += b;
    }
    return line;
}

struct talking_row {
    const char* what;
    int chatter_ms;
    int latency_ms;
    std::string input;
    bool may_refuse;  // a GPS that never pauses: a clear failure is allowed, a wrong value never
};

run_result run_talking(const talking_row& r, sim_thread& unit, const std::string& fw)
{
    sim_options o;
    o.baud = 9600;
    o.chatter_ms = r.chatter_ms;
    o.adapter_latency_ms = r.latency_ms;
    o.gps_delay_ms = 50;
    bool checks_device = r.input == "B";
    o.started = !checks_device;  // on and talking from the start
    unit.start(o);
    return run_torvanel({.args = {unit.port(), fw},
                         .input = r.input,
                         .power_on_prompt = checks_device ? &unit.unit : nullptr,
                         .timeout_s = 90});
}

TEST(TalkingLine, RepliesAreTakenOnlyWhereTheyStandApart)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    const std::string text = "Retstr is Marlisk GPS firmware 105                 \n";
    talking_row rows[] = {
        {"B, a sentence every 60 ms", 60, 0, "B", false},
        {"B, a sentence every 60 ms, 16 ms adapter", 60, 16, "B", false},
        {"B, a sentence every 80 ms", 80, 0, "B", false},
        {"B, a GPS that never pauses", 1, 0, "B", false},
        {"B, a GPS that never pauses, 16 ms adapter", 1, 16, "B", false},
        {"J, a sentence every 60 ms", 60, 0, "J 10", false},
        {"J, a sentence every 60 ms, 16 ms adapter", 60, 16, "J 10", false},
        {"J, a GPS that never pauses", 1, 0, "J 10", true},
        {"J, a GPS that never pauses, 16 ms adapter", 1, 16, "J 10", true},
        {"1, a sentence every 60 ms", 60, 0, "1", false},
        {"1, a sentence every 60 ms, 16 ms adapter", 60, 16, "1", false},
        {"1, a GPS that never pauses", 1, 0, "1", true},
        {"1, a GPS that never pauses, 16 ms adapter", 1, 16, "1", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        run_result got = run_talking(r, unit, fw);
        EXPECT_FALSE(got.timed_out) << got.out;
        bool refused = got.out.find("sends its GPS output, and ") != std::string::npos;
        EXPECT_TRUE(!refused || r.may_refuse) << got.out;
        EXPECT_EQ(got.status, refused ? 1 : 0) << got.out;
        if (r.input == "B") {
            EXPECT_EQ(count_of(got.out, unit_found), 1u) << got.out;
        } else if (r.input == "J 10") {
            std::vector<std::string> lines = value_lines(got.out);
            EXPECT_EQ(lines,
                      refused ? std::vector<std::string>{} : std::vector<std::string>{values_of(unit.unit, 0x10)})
                << got.out;
        } else {
            EXPECT_EQ(count_of(got.out, "Retstr is"), refused ? 0u : 1u) << got.out;
            EXPECT_EQ(count_of(got.out, "Got a char"), refused ? 0u : 40u) << "nothing doubtful is traced\n" << got.out;
            if (!refused) {
                EXPECT_NE(got.out.find("Len is 40\n"), std::string::npos) << got.out;
                EXPECT_NE(got.out.find(text), std::string::npos) << got.out;
            }
        }
    }
}

// One run in fifteen once took index 5 of "$GPGGA" as the model: the device
// check on a talkative unit, again and again. (One run at a time: a program
// started from another thread would inherit the input pipes of this one's.)
TEST(TalkingLine, DeviceCheckNeverTakesAValueFromASentence)
{
    temp_dir dir;
    std::string fw = firmware(dir);
    // Under wine, where the program starts several times slower, fewer runs
    // check the Windows build's path; the native build makes all twenty.
    int runs = windows_build() ? 5 : 20;
    for (int latency_ms : {0, 16}) {
        for (int n = 0; n < runs; ++n) {
            SCOPED_TRACE("run " + std::to_string(n) + ", adapter latency " + std::to_string(latency_ms) + " ms");
            sim_thread unit;
            run_result got = run_talking({"B", 60, latency_ms, "B", false}, unit, fw);
            EXPECT_EQ(count_of(got.out, unit_found), 1u) << got.out;
            EXPECT_EQ(got.status, 0) << got.out;
        }
    }
}

// A GPS receiver, or a unit whose GPS talks and whose firmware answers only
// what the test gives: a sentence every `interval_ms`, each answer after the
// sentence that follows its frame, or, for a unit that breaks into its own
// sentences, after that sentence's first 8 bytes.
struct scripted_gps {
    pty_peer peer;
    std::atomic<bool> powered{false};
    std::atomic<bool> stop{false};
    int interval_ms = 20;
    std::string answer_status;  // to '?'
    std::string answer_memory;  // to each J frame
    bool talks_unpowered = false;
    bool answers_within_sentence = false;
    std::thread thread;

    void start()
    {
        fcntl(peer.master, F_SETFL, fcntl(peer.master, F_GETFL) | O_NONBLOCK);
        thread = std::thread([this] { serve(); });
    }
    ~scripted_gps()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    void serve()
    {
        using clock = std::chrono::steady_clock;
        bool signalled = false;
        std::string answers;
        int frame_left = 0;  // bytes of a J frame still to come
        auto next = clock::now();
        while (!stop) {
            int wait =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count());
            pollfd pf{peer.master, POLLIN, 0};
            if (::poll(&pf, 1, wait < 0 ? 0 : wait) > 0) {
                char buf[64];
                ssize_t n = ::read(peer.master, buf, sizeof buf);
                for (ssize_t i = 0; i < n; ++i) {
                    if (frame_left > 0 && --frame_left == 0)
                        answers += answer_memory;
                    else if (buf[i] == 'J' && !answer_memory.empty())
                        frame_left = 2;
                    else if (buf[i] == '?')
                        answers += answer_status;
                }
            }
            if (clock::now() < next)
                continue;
            next += std::chrono::milliseconds(interval_ms);
            std::string out;
            if (powered && !signalled) {
                out += "!";
                signalled = true;
            }
            if (powered || talks_unpowered)
                out +=
                    answers_within_sentence ? sentence.substr(0, 8) + answers + sentence.substr(8) : sentence + answers;
            answers.clear();
            // Bytes nobody reads are lost, as a UART overruns.
            [[maybe_unused]] ssize_t w = ::write(peer.master, out.data(), out.size());
        }
    }
};

// J where no reply can be told from the sentences: a unit whose replies run
// into its sentences (no read stands apart, and the same sentence bytes come
// back each time), and sentences that come whole every 20 ms (no pause, no
// sentence seen begin: no moment in 2 s). Nothing is taken, and J says so.
TEST(TalkingLine, RepliesThatCannotBeToldAreNeverTaken)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted GPS has no COM port link";
    struct row {
        const char* what;
        int interval_ms;
        bool answers_within_sentence;
    } rows[] = {
        {"replies that run into sentences", 60, true},
        {"no moment between sentences", 20, false},
    };
    temp_dir dir;
    std::string fw = firmware(dir);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_gps gps;
        gps.interval_ms = r.interval_ms;
        gps.talks_unpowered = true;
        gps.answers_within_sentence = r.answers_within_sentence;
        gps.answer_memory = std::string("\x01\x02\x03\x04\x05\x06\x07\x08K\n", 10);
        gps.start();
        run_result got = run_torvanel({.args = {gps.peer.path, fw}, .input = "J 10", .timeout_s = 30});
        EXPECT_EQ(value_lines(got.out), std::vector<std::string>{}) << got.out;
        EXPECT_NE(got.out.find("\nError: " + gps.peer.path +
                               " sends its GPS output, and the reply for I2C memory at 10 could not be told from it; "
                               "nothing was taken."),
                  std::string::npos)
            << got.out;
        EXPECT_EQ(got.status, 1);
    }
}

struct stall_env {
    stall_env() { setenv("TORVANEL_STALL_SECONDS", "1", 1); }
    ~stall_env() { unsetenv("TORVANEL_STALL_SECONDS"); }
};

// The notice of a wait that receives bytes, but not what it waits for.
std::string notice_in(const std::string& out)
{
    size_t at = out.find("(waiting for ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(TalkingLine, NoticesTellWhatCameInstead)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted GPS has no COM port link";
    stall_env env;
    temp_dir dir;
    std::string fw = firmware(dir);

    {
        SCOPED_TRACE("B on a GPS receiver: sentences, no power-on signal");
        scripted_gps gps;
        gps.talks_unpowered = true;
        gps.start();
        std::string notice = "(waiting for the unit's power-on signal on " + gps.peer.path +
                             " for 1 s: only GPS sentences arrive; " + gps.peer.path +
                             " may be a GPS receiver and not the unit, or the unit was on already: switch it off and "
                             "on again. Ctrl-C stops.)";
        run_result got = run_torvanel({.args = {gps.peer.path, fw}, .input = "B", .stop_at = notice, .timeout_s = 30});
        EXPECT_FALSE(got.timed_out) << got.out;
        EXPECT_EQ(count_of(got.out, "(nothing from"), 0u) << got.out;
    }
    {
        SCOPED_TRACE("B on a unit whose GPS talks and whose firmware answers no version");
        scripted_gps gps;
        gps.answer_status = "OK\n\r";
        gps.start();
        run_result got =
            run_torvanel({.args = {gps.peer.path, fw}, .input = "B", .timeout_s = 60}, [&](const std::string& out) {
                if (out.find("now apply power") != std::string::npos)
                    gps.powered = true;
            });
        // Each question is asked after a drain of a second: the status wait may give its notice too.
        EXPECT_EQ(count_of(got.out, "(waiting for the unit's version reply on " + gps.peer.path +
                                        " for 1 s: only GPS sentences arrive; the unit does not answer: is it in "
                                        "its running firmware? Switch it off and on again. Ctrl-C stops.)\n"),
                  1u)
            << got.out;
        EXPECT_NE(got.out.find("\nERROR:  5 queries drew only GPS sentences from the unit, no version reply\n"
                               "Exiting program\n"),
                  std::string::npos)
            << got.out;
        EXPECT_EQ(got.status, 1);
    }
    {
        SCOPED_TRACE("B on a unit whose status never says OK");
        sim_thread unit;
        sim_options o;
        o.gps_delay_ms = 50;
        o.not_ok_queries = 1 << 30;
        unit.start(o);
        const std::string tail =
            "status replies that do not say OK arrive; the unit does not answer, or its GPS is "
            "not ready yet: wait, or switch the unit off and on again. Ctrl-C stops.)";
        run_result got = run_torvanel(
            {.args = {unit.port(), fw}, .input = "B", .power_on_prompt = &unit.unit, .stop_at = tail, .timeout_s = 30});
        std::string notice = notice_in(got.out);
        EXPECT_EQ(notice.rfind("(waiting for the unit's status reply on " + unit.port() + " for 1 s: only ", 0), 0u)
            << got.out;
        EXPECT_NE(notice.find(tail), std::string::npos) << got.out;
    }
}

}  // namespace
