// SPDX-License-Identifier: GPL-2.0-or-later
// Waits on a silent unit: the notice, the end of a wait that will never end,
// and reopens that cannot flood; through the real binary on the simulated unit.
#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_diagnostics.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string end_record = ":00000001FF\n";

// One-second notices for the programs these tests start.
struct stall_env {
    stall_env() { setenv("TORVANEL_STALL_SECONDS", "1", 1); }
    ~stall_env() { unsetenv("TORVANEL_STALL_SECONDS"); }
};

struct wait_fixture : testing::Test {
    stall_env env;
    temp_dir dir;
    sim_thread sim;
    // Version 106 for model 9, and code page 3.
    std::string firmware()
    {
        std::string path = dir.file("fw.hex");
        write_text_file(path, hex_records(0x00C0, std::vector<unsigned char>(64, 0x5A)) +
                                  hex_records(0x1DF8, {1, 0, 6, 0, 0, 0, 9}) + end_record);
        return path;
    }
};

TEST_F(wait_fixture, EachWaitTellsOfASilentUnitOnceAndGoesOn)
{
    const std::string partial =
        "if you stop now, the unit holds part of the new firmware and an intact loader (F never writes pages 0 to "
        "2); to finish the update: switch the unit off, run torvanel again with the same file, type C, switch the "
        "unit on, then type F.)\n";
    struct row {
        const char* what;
        std::string input;
        bool started;  // on and answering from the start; else powered when asked
        int power_on_ms;
        int gps_delay_ms;
        char late_frame;  // answered 1.5 s late; 0: none
        std::string awaited;
        std::string done;         // what the completed exchange prints
        std::string advice = "";  // how the notice ends, when it matters here
    } rows[] = {
        {"power-on", "B", false, 1500, 50, 0, "the unit's power-on signal", "Everything looks OK"},
        {"GPS output", "B", false, -1, 1500, 0, "the GPS's first position sentence", "Everything looks OK"},
        {"status", "B", false, -1, 50, '?', "the unit's status reply", "Everything looks OK"},
        {"version", "B", false, -1, 50, 'V', "the unit's version reply", "Everything looks OK"},
        {"model", "B", false, -1, 50, 'M', "the unit's model reply", "Everything looks OK"},
        {"loader acknowledgement in C", "C", false, -1, 50, 'B', "the loader's acknowledgement", "enter 'F' to update"},
        {"loader acknowledgement in F", "F", true, -1, 50, 'B', "the loader's acknowledgement", "Update complete"},
        // A stop here leaves the unit half updated: the notice says how to finish, as the failure does.
        {"page acknowledgement", "F", true, -1, 50, 'W', "the acknowledgement of code page 03", "Update complete",
         partial},
        {"page read-back", "F", true, -1, 50, 'R', "the read-back of code page 03", "Update complete", partial},
        {"I2C memory reply", "J 10", true, -1, 50, 'J', "the unit's I2C memory reply", " a\n" + prompt},
        {"text reply", "1", true, -1, 50, 'T', "the unit's text reply", "Retstr is"},
        {"first page acknowledgement", "C R Z", false, -1, 50, 'W', "the acknowledgement of the first flash page",
         prompt},
    };
    std::string fw = firmware();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = r.started;
        o.power_on_ms = r.power_on_ms;
        o.gps_delay_ms = r.gps_delay_ms;
        if (r.late_frame)
            o.delays = {{r.late_frame, 1500}};
        unit.start(o);
        bool prompted = r.power_on_ms < 0 && !r.started;
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .power_on_prompt = prompted ? &unit.unit : nullptr,
                                       .timeout_s = 30});
        std::string notice = "(nothing from " + unit.port() + " for 1 s: waiting for " + r.awaited + "; ";
        EXPECT_EQ(count_of(got.out, notice), 1u) << got.out;
        EXPECT_EQ(count_of(got.out, "(nothing from"), 1u) << got.out;
        size_t at = got.out.find(notice);
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(got.out[at - 1], '\n') << "the notice starts a line of its own\n" << got.out;
        if (!r.advice.empty()) {
            EXPECT_EQ(got.out.substr(at + notice.size(), r.advice.size()), r.advice);
        }
        EXPECT_NE(got.out.find(r.done, at), std::string::npos) << "the exchange completes after the notice\n"
                                                               << got.out;
        EXPECT_EQ(got.status, 0) << got.out;
    }
}

// Ctrl-C typed at the console ends the program as interrupted: at the prompt,
// where it is no end of input, and in a wait for a silent unit, which has no
// time limit after its notice. Under wine the program is started as a
// launcher in a new process group starts it, with Ctrl-C ignored.
TEST_F(wait_fixture, CtrlCEndsThePromptAndAWaitForASilentUnit)
{
    struct row {
        const char* what;
        std::string input;
        std::string then;  // Ctrl-C once the output holds it
    } rows[] = {
        {"at the prompt", "", prompt},
        {"at the prompt after a command", "0\n", "Attempting to restart\n" + prompt},
        {"in the wait for power-on, after its notice", "B\n", "Ctrl-C stops."},
    };
    std::string fw = firmware();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = false;
        o.power_on_ms = -1;  // silent: never powered
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .timeout_s = 60,
                                       .console = true,
                                       .keys = {{r.then, "\x03"}}});
        EXPECT_FALSE(got.timed_out) << got.out;
        EXPECT_TRUE(ended_by_ctrl_c(got)) << "status " << got.status << ", signal " << got.signal << "\n" << got.out;
        EXPECT_NE(got.out.find(r.then), std::string::npos) << got.out;
    }
}

TEST_F(wait_fixture, EachSilenceOfALongCommandIsTold)
{
    sim_options o;
    o.started = true;
    o.delays = {{'I', 1500}, {'J', 1500}};  // T writes, then reads: two silences
    sim.start(o);
    run_result got = run_torvanel({.args = {sim.port(), firmware()}, .input = "T", .timeout_s = 60});
    EXPECT_EQ(count_of(got.out, "waiting for the unit's I2C memory reply"), 2u) << got.out;
    EXPECT_EQ(got.status, 0);
}

// A wait whose notice was given and whose reply was then lost leaves no mark
// on the next command's wait: its silence is told too.
TEST_F(wait_fixture, ANoticeAfterALostReplyStillLetsTheNextWaitTell)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    pty_peer peer;
    bool lost = false;
    // Through a link that goes with the unit: a terminal's number comes back
    // with the next terminal another test opens, which no reopen may take.
    std::string port = dir.file("port");
    ASSERT_EQ(::symlink(peer.path.c_str(), port.c_str()), 0);
    // J's reply never comes: the unit is pulled off the cable once its
    // silence was told. C then waits on the lost port for the power-on signal.
    run_result got =
        run_torvanel({.args = {port, firmware()},
                      .input = "J 10 C",
                      .stop_at = "waiting for the unit's power-on signal",
                      .timeout_s = 20},
                     [&](const std::string& out) {
                         if (!lost && out.find("waiting for the unit's I2C memory reply") != std::string::npos) {
                             ::unlink(port.c_str());
                             peer.hang_up();
                             lost = true;
                         }
                     });
    EXPECT_FALSE(got.timed_out) << "C's silence is told\n" << got.out;
    EXPECT_EQ(count_of(got.out, "(nothing from"), 2u) << got.out;
    EXPECT_NE(got.out.find("reading the unit's reply for I2C memory at 10 from"), std::string::npos) << got.out;
}

TEST_F(wait_fixture, NoNoticeWhenTurnedOffOrInTheMonitor)
{
    sim_options o;
    o.started = true;
    o.delays = {{'J', default_stall_seconds * 1000 + 1000}};  // longer than an unset period
    sim.start(o);
    setenv("TORVANEL_STALL_SECONDS", "0", 1);
    run_result got = run_torvanel({.args = {sim.port(), firmware()}, .input = "J 10", .timeout_s = 30});
    EXPECT_EQ(got.out.find("(nothing from"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("address is 10\n"), std::string::npos) << got.out;

    if (windows_build())
        return;  // the scripted peer has no COM port link
    setenv("TORVANEL_STALL_SECONDS", "1", 1);
    pty_peer peer;
    got = run_torvanel({.args = {peer.path, firmware()}, .input = "M", .timeout_s = 3});
    EXPECT_TRUE(got.timed_out) << "M runs until it is stopped";
    EXPECT_EQ(got.out.find("(nothing from"), std::string::npos) << got.out;
}

// A reply lost, or refused, ends the command it answers: its message once,
// nothing made up after it, no frame after it, and back at the prompt.
TEST_F(wait_fixture, LostOrRefusedRepliesStopTheCommand)
{
    std::string fw = firmware();
    const std::string eight_numbers = "\n([0-9a-f]+ ){7}[0-9a-f]+\n";
    const std::string track = dir.file("track.kml");
    struct row {
        const char* what;
        std::string input;  // the command, then "x" to show the prompt comes back
        int hangup_at;      // the frame the unit hangs up at, unanswered; -1: none
        std::vector<std::pair<char, int>> naks;
        std::string lost;   // the message
        std::string never;  // made-up output, or a later step, that must not appear (a pattern)
        size_t frames;      // frames that reached the unit
    } rows[] = {
        {"J", "J 10 x", 1, {}, "reading the unit's reply for I2C memory at 10 from", eight_numbers, 1},
        {"T", "T x", 5, {}, "reading the unit's reply for I2C memory at 4 from", "Data Miscompare|starting at 0x80", 5},
        {"+ to standard output", "+\nx", 11, {}, "reading the unit's reply for I2C memory at 27 from", "</kml>", 11},
        {"+NAME",
         "+" + track + "\nx",
         11,
         {},
         "reading the unit's reply for I2C memory at 27 from",
         "KML document written",
         11},
        {"1", "1 x", 1, {}, "reading the unit's text reply from", "Retstr is", 1},
        {"Z", "C R Z x", 4, {}, "Z: the unit did not acknowledge the first flash page: nothing came", "", 4},
        // The first flash page is what the unit starts from: its refusal must be seen.
        {"Z refused",
         "C R Z x",
         -1,
         {{'W', 1}},
         "Z: the unit did not acknowledge the first flash page: 45 4b came instead of K\n",
         "",
         4},
    };
    for (const auto& r : rows) {
        // Under wine a hang-up of the terminal leaves ReadFile spinning.
        if (r.hangup_at >= 0 && windows_build())
            continue;
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        // Z writes to the loader: C brings the unit into it, powered when asked.
        o.started = r.input[0] != 'C';
        o.gps_delay_ms = 50;
        o.hangup_after = r.hangup_at;
        o.naks = r.naks;
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .power_on_prompt = o.started ? nullptr : &unit.unit,
                                       .timeout_s = 30});
        EXPECT_EQ(count_of(got.out, r.lost), 1u) << got.out;
        size_t at = got.out.find(r.lost);
        std::string after = at == std::string::npos ? got.out : got.out.substr(at);
        if (!r.never.empty()) {
            EXPECT_FALSE(std::regex_search(after, std::regex(r.never))) << got.out;
        }
        const std::string next_word = prompt + no_command_line("x") + prompt + "\n";
        ASSERT_GE(got.out.size(), next_word.size()) << got.out;
        EXPECT_EQ(got.out.substr(got.out.size() - next_word.size()), next_word)
            << "back at the prompt, and on to the next word\n"
            << got.out;
        EXPECT_EQ(got.status, 1) << "the end of input tells of the failed command";
        unit.stop();
        EXPECT_EQ(unit.frames().size(), r.frames) << "no frame after the loss";
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"fw.hex"}) << "+NAME writes nothing after a loss";
}

// A lost port is reopened once a second for as long as it is out, without
// spinning; what the failed reopens say is told once for the outage, and one
// line tells when the port is back. Through a link of the test's own as PORT:
// an outage is the link gone for 5 s, with the terminal behind it hung up
// (TIOCVHANGUP keeps the terminal, so the same device comes back).
TEST_F(wait_fixture, AnOutageIsToldOnce)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    const std::string failure = "Error: File not found while opening com portError setting comm state\n";
    struct row {
        const char* what;
        std::string input;
        bool comes_back;     // false: the unit hangs up at its first frame, for good
        std::string starts;  // the output at which the port goes
        std::string also;    // told once besides the reopen failure
        std::string done;    // the command goes on after the port is back
    } rows[] = {
        {"C on a unit that hung up", "C", false, "", "the port itself fails: is the adapter still plugged in?", ""},
        {"B, back after 5 s", "B", true, "now apply power", "", "Everything looks OK"},
        {"M, back after 5 s", "M", true, prompt, " is gone: waiting for it to come back; Ctrl-C ends)\n", "$GP"},
    };
    std::string fw = firmware();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.comes_back && geteuid() != 0) {
            std::printf("skipped: hanging up a terminal that stays takes root\n");
            continue;
        }
        sim_thread unit;
        sim_options o;
        o.gps_delay_ms = 50;
        if (!r.comes_back)
            o.hangup_after = 1;
        unit.start(o);
        std::string link = dir.file("port");
        std::string port = unit.port();
        if (r.comes_back) {
            ::unlink(link.c_str());
            ASSERT_EQ(::symlink(port.c_str(), link.c_str()), 0);
            port = link;
        }
        std::thread outage;
        bool begun = false;
        run_result got =
            run_torvanel({.args = {port, fw},
                          .input = r.input,
                          .power_on_prompt = r.comes_back ? nullptr : &unit.unit,
                          .stop_at = r.input == "M" ? r.done : "",
                          .timeout_s = r.comes_back ? 30 : 7},
                         [&](const std::string& out) {
                             if (!r.comes_back || begun || out.find(r.starts) == std::string::npos)
                                 return;
                             begun = true;
                             ::unlink(link.c_str());
                             ASSERT_EQ(::ioctl(unit.unit.own_slave, TIOCVHANGUP), 0);
                             outage = std::thread([&] {
                                 std::this_thread::sleep_for(std::chrono::seconds(5));  // the outage itself
                                 EXPECT_EQ(::symlink(unit.unit.slave_path.c_str(), link.c_str()), 0);
                                 sim_power_on(unit.unit);
                             });
                         });
        if (outage.joinable())
            outage.join();
        EXPECT_EQ(count_of(got.out, failure), 1u) << got.out;
        if (!r.also.empty()) {
            EXPECT_EQ(count_of(got.out, r.also), 1u) << got.out;
        }
        EXPECT_LT(got.cpu_seconds, 0.5) << "no spinning";
        std::string back = "(" + port + " is back)\n";
        if (!r.comes_back) {
            EXPECT_TRUE(got.timed_out) << "the wait goes on\n" << got.out;
            EXPECT_EQ(got.out.find(back), std::string::npos) << got.out;
            continue;
        }
        ASSERT_EQ(count_of(got.out, back), 1u) << got.out;
        EXPECT_LT(got.out.find(failure), got.out.find(back)) << got.out;
        EXPECT_NE(got.out.find(r.done, got.out.find(back)), std::string::npos) << got.out;
        EXPECT_FALSE(got.timed_out) << got.out;
    }
}

// A port whose name comes to lead to another device (another adapter
// plugged in, a terminal that took the number) is not taken for the unit:
// nothing is sent to it, and the program says once that it waits for the
// unit's adapter. PORT is a link of the test's own, pointed at another
// terminal while the unit's is gone.
TEST_F(wait_fixture, AReopenTakesNoOtherDevice)
{
    if (windows_build())
        GTEST_SKIP() << "on Windows the port's name is its identity";
    pty_peer unit;
    sim_thread other;
    sim_options o;
    o.gps_delay_ms = 50;
    o.version = 999;
    other.start(o);
    std::string link = dir.file("port");
    ASSERT_EQ(::symlink(unit.path.c_str(), link.c_str()), 0);
    const std::string gone = "Error: File not found while opening com portError setting comm state\n";
    bool hung_up = false, moved = false;
    run_result got =
        run_torvanel({.args = {link, firmware()}, .input = "B", .timeout_s = 6}, [&](const std::string& out) {
            if (!hung_up && out.find("now apply power") != std::string::npos) {
                hung_up = true;
                unit.hang_up();
            }
            if (!moved && out.find(gone) != std::string::npos) {
                moved = true;
                std::string next = link + ".next";
                EXPECT_EQ(::symlink(other.unit.slave_path.c_str(), next.c_str()), 0);
                EXPECT_EQ(::rename(next.c_str(), link.c_str()), 0);
                sim_power_on(other.unit);  // it would answer B if it were asked
            }
        });
    EXPECT_TRUE(got.timed_out) << "the wait goes on\n" << got.out;
    EXPECT_EQ(count_of(got.out, gone), 1u) << got.out;
    EXPECT_EQ(count_of(got.out, "(" + link + " is now another device ("), 1u) << got.out;
    EXPECT_NE(got.out.find("): waiting for the unit's adapter; Ctrl-C stops)\n"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("GPS power detected"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find(" is back)"), std::string::npos) << got.out;
    other.stop();
    EXPECT_TRUE(other.frames().empty()) << "nothing reaches the other device";
}

// The pid of the one child of `pid` (the program that strace runs); 0 if none.
int child_of(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    int fd = ::open(path, O_RDONLY);
    char text[32] = "";
    ssize_t n = fd < 0 ? 0 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0)
        ::close(fd);
    text[n > 0 ? n : 0] = 0;
    return std::atoi(text);
}

// Another program with the unit's port open. One that reads it takes the
// reply to J: the wait goes on, its notice still comes, and the program
// names that reader; one that only holds the port changes nothing. The other
// program is a child of this test. The reader takes the reply between the
// program's poll() and its read(), a gap that strace widens to a second for
// each read of the port.
TEST_F(wait_fixture, AnotherReaderOfThePortIsNamed)
{
    if (windows_build())
        GTEST_SKIP() << "a Windows port is opened for one program alone";
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here";
    struct row {
        const char* what;
        bool reads;
    } rows[] = {{"a reader that takes the reply", true}, {"a holder that reads nothing", false}};
    std::string fw = firmware();
    std::vector<std::uint8_t> flight(sim_i2c_size);
    sim_builtin_flight(flight.data());
    std::string memory;  // what J 10 prints: 8 bytes, each as a signed value in hex
    for (int i = 0; i < 8; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, i ? " %x" : "%x", static_cast<int>(static_cast<signed char>(flight[0x10 + i])));
        memory += b;
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = true;
        unit.start(o);
        std::string port = unit.port();
        int tell[2];  // the pid of strace to the other program; its end ends that program
        ASSERT_EQ(::pipe(tell), 0);
        std::fflush(nullptr);
        pid_t other = fork();
        if (other == 0) {
            int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // A program of its own: none of the simulated unit's descriptors,
            // whose holder is the far end of the line.
            for (int d = 3; d < 1024; ++d)
                if (d != fd && d != tell[0])
                    ::close(d);
            int tracer = 0;
            if (fd < 0 || ::read(tell[0], &tracer, sizeof tracer) != sizeof tracer)
                _exit(1);
            if (!r.reads) {
                ::read(tell[0], &tracer, sizeof tracer);
                _exit(0);
            }
            char in_read[16];
            int len = std::snprintf(in_read, sizeof in_read, "%ld ", static_cast<long>(SYS_read));
            for (;;) {
                pollfd pf{fd, POLLIN, 0};
                if (::poll(&pf, 1, -1) < 0)
                    _exit(1);
                // Once the program has found the input and is held in its read.
                char path[64], call[64] = "";
                std::snprintf(path, sizeof path, "/proc/%d/syscall", child_of(tracer));
                while (std::strncmp(call, in_read, static_cast<size_t>(len)) != 0) {
                    int sf = ::open(path, O_RDONLY);
                    if (sf < 0)
                        _exit(0);  // the program has ended
                    ssize_t n = ::read(sf, call, sizeof call - 1);
                    ::close(sf);
                    call[n > 0 ? n : 0] = 0;
                }
                char b[64];
                while (::read(fd, b, sizeof b) > 0) {
                }
            }
        }
        ::close(tell[0]);
        std::string traced = "strace -f -qq -o /dev/null -P " + port +
                             " -e trace=read -e inject=read:delay_enter=1000000 " + TORVANEL_BINARY;
        ASSERT_EQ(::setenv("TORVANEL_PROGRAM", traced.c_str(), 1), 0);
        const std::string notice = "(nothing from " + port + " for 1 s: waiting for the unit's I2C memory reply";
        std::atomic<int> strace_pid{0};
        run_result got = run_torvanel({.args = {port, fw},
                                       .input = "J 10",
                                       .timeout_s = 30,
                                       .script =
                                           [&](int tracer) {
                                               strace_pid = tracer;
                                               EXPECT_EQ(::write(tell[1], &tracer, sizeof tracer),
                                                         static_cast<ssize_t>(sizeof tracer));
                                           }},
                                      [&](const std::string& out) {
                                          // The reply is gone for good: the wait would never end.
                                          if (out.find(notice) != std::string::npos && strace_pid > 0)
                                              ::kill(child_of(strace_pid), SIGTERM);
                                      });
        ::unsetenv("TORVANEL_PROGRAM");
        ::close(tell[1]);
        int ws = 0;
        ::kill(other, SIGTERM);
        ::waitpid(other, &ws, 0);
        const std::string taken = "(another program took the unit's reply from " + port + ": it is open in process";
        if (r.reads) {
            ASSERT_EQ(count_of(got.out, taken), 1u) << got.out;
            size_t at = got.out.find(taken);
            size_t end = got.out.find('\n', at);
            EXPECT_NE(got.out.substr(at, end - at).find(std::to_string(other) + " ("), std::string::npos) << got.out;
            EXPECT_EQ(count_of(got.out, notice), 1u) << got.out;
            EXPECT_LT(got.out.find(taken), got.out.find(notice)) << got.out;
        } else {
            EXPECT_EQ(got.out.find("(another program"), std::string::npos) << got.out;
            // The status is not examined: a leak checker cannot run under the tracer.
            EXPECT_NE(got.out.find("address is 10\n" + memory + "\n" + prompt), std::string::npos) << got.out;
        }
    }
}

TEST_F(wait_fixture, BytesFromBeforeTheStartAnswerNothing)
{
    struct row {
        const char* what;
        bool started;
        std::string left;  // on the line before the program starts
        std::string input;
        std::string stop_at;
        std::string shown;       // what the program then prints
        bool at_prompt = false;  // `left` comes while the prompt waits, after the start
    } rows[] = {
        // What an interrupted run or a unit left on the line: a refusal, a stale K.
        {"a refusal and a stale K before F", true, "EKE", "F", "", "Update complete"},
        // A unit switched on and off again before the start: C must wait for
        // the next power-on, the one that opens the loader's window.
        {"a power-on signal before C", false, "!", "C", "(nothing from", "waiting for the unit's power-on signal"},
        // A unit switched on before B or C was typed: its signal is no
        // answer to the power-on they ask for.
        {"a power-on signal at the prompt, before B", false, "!", "B", "(nothing from",
         "waiting for the unit's power-on signal", true},
        {"a power-on signal at the prompt, before C", false, "!", "C", "(nothing from",
         "waiting for the unit's power-on signal", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = r.started;
        unit.start(o);
        auto leave_bytes = [&] {
            ASSERT_EQ(::write(unit.unit.master, r.left.data(), r.left.size()), static_cast<ssize_t>(r.left.size()));
            // On to the port's own queue before the command is typed: a byte
            // still on its way would come after the command's discard, as a
            // unit switched on at that moment. A bound, not a pause.
            pollfd at_port{unit.unit.own_slave, POLLIN, 0};
            EXPECT_EQ(poll(&at_port, 1, 10000), 1) << "the bytes reached the port";
        };
        if (!r.at_prompt)
            leave_bytes();
        run_result got = run_torvanel({.args = {unit.port(), firmware()},
                                       .input = r.at_prompt ? "" : r.input,
                                       .stop_at = r.stop_at,
                                       .timeout_s = 30,
                                       .then_at = r.at_prompt ? prompt : "",
                                       .then = leave_bytes,
                                       .then_input = r.input});
        EXPECT_FALSE(got.timed_out) << got.out;
        EXPECT_NE(got.out.find(r.shown), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find("GPS power detected"), std::string::npos) << got.out;
        if (r.stop_at.empty()) {
            EXPECT_EQ(got.status, 0);
        }
    }
}

// A line that babbles, a byte every 10 ms, none of them a GPS sentence, a
// packet or a reply: the reader never finds its place there, so no question
// goes out into it; the status wait says what comes instead and goes on.
TEST_F(wait_fixture, NoQuestionGoesOutIntoALineThatBabbles)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    std::atomic<bool> asked_for_power{false};
    std::atomic<int> frames{0};
    auto unit = [&](int pid) {
        while (::kill(pid, 0) == 0) {  // until the program has ended
            if (asked_for_power.exchange(false))
                peer.send("!$");
            pollfd pf{peer.master, POLLIN, 0};
            char c = 0;
            if (poll(&pf, 1, 10) > 0 && ::read(peer.master, &c, 1) == 1)
                ++frames;
            peer.send("x");
        }
    };
    const std::string notice = "(waiting for the unit's status reply on " + peer.path +
                               " for 1 s: only bytes that begin no GPS sentence arrive, without a pause: nothing "
                               "can be sent yet; the unit does not "
                               "answer, or its GPS is not ready yet: wait, or switch the unit off and on again. "
                               "Ctrl-C stops.)\n";
    run_request req{.args = {peer.path, firmware()}, .input = "B", .stop_at = notice, .timeout_s = 30};
    req.script = unit;
    run_result got = run_torvanel(req, [&](const std::string& out) {
        if (out.find("now apply power") != std::string::npos && out.find("GPS power detected") == std::string::npos)
            asked_for_power = true;
    });
    EXPECT_FALSE(got.timed_out) << got.out;
    EXPECT_NE(got.out.find("Getting model and firmware version..."), std::string::npos) << got.out;
    EXPECT_EQ(frames, 0) << "nothing is asked where no reply could be told";
}

TEST(PortListing, ListsAdaptersOfAMadeUpTree)
{
    temp_dir root;
    std::filesystem::create_directories(root.file("dev/serial/by-id"));
    for (const char* tty : {"ttyUSB0", "ttyACM1", "ttyS0", "ttyS1", "ttyS2", "tty1"})
        std::filesystem::create_directories(root.file(std::string("sys/class/tty/") + tty));
    // A 16550A behind ttyS1; ttyS0 has none, ttyS2 tells nothing.
    write_text_file(root.file("sys/class/tty/ttyS0/type"), "0\n");
    write_text_file(root.file("sys/class/tty/ttyS1/type"), "4\n");
    write_text_file(root.file("dev/ttyUSB0"), "");
    std::filesystem::create_symlink("../../ttyUSB0", root.file("dev/serial/by-id/usb-Maker_Cable_42-if00-port0"));
    // Left behind by an adapter that is unplugged.
    std::filesystem::create_symlink("../../ttyUSB7", root.file("dev/serial/by-id/usb-Maker_Cable_43-if00-port0"));
    EXPECT_EQ(port_list_serial_ports(root.path.c_str()),
              (std::vector<std::string>{"/dev/serial/by-id/usb-Maker_Cable_42-if00-port0 (ttyUSB0)", "/dev/ttyACM1",
                                        "/dev/ttyS1"}));
    temp_dir empty;
    EXPECT_TRUE(port_list_serial_ports(empty.path.c_str()).empty());
}

// What sysfs tells of the device behind the port, in a made-up tree under
// the device number of a real terminal: a USB adapter is known by its serial
// number, or its vendor and product, whatever its socket; a node with no UART
// is named as such.
TEST(PortDevice, KnownByWhatSysfsTellsOfIt)
{
    unit_link link;
    pty_peer peer;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
    testing::internal::GetCapturedStdout();
    struct stat st;
    ASSERT_EQ(::stat(peer.path.c_str(), &st), 0);
    std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    EXPECT_EQ(port_identity(link.port.port_path, ""), "device " + number) << "a terminal is its device number";

    struct row {
        const char* what;
        std::string socket;  // the USB device's folder below sys/devices
        std::string serial;  // empty: none
        std::string identity;
    } rows[] = {
        {"with a serial number", "usb1/1-2", "A50285BI", "USB serial A50285BI interface 00"},
        {"the same in another socket", "usb3/3-1.4", "A50285BI", "USB serial A50285BI interface 00"},
        {"without a serial number", "usb1/1-2", "", "USB 0403:6001 interface 00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir root;
        std::string usb = root.file("sys/devices/pci0000:00/" + r.socket);
        std::string tty = usb + "/" + std::filesystem::path(r.socket).filename().string() + ":1.0/ttyUSB0/tty/ttyUSB0";
        std::filesystem::create_directories(tty);
        std::filesystem::create_directories(root.file("sys/dev/char"));
        write_text_file(usb + "/idVendor", "0403\n");
        write_text_file(usb + "/idProduct", "6001\n");
        if (!r.serial.empty())
            write_text_file(usb + "/serial", r.serial + "\n");
        write_text_file(std::filesystem::path(tty).parent_path().parent_path().parent_path().string() +
                            "/bInterfaceNumber",
                        "00\n");
        std::filesystem::create_symlink(std::filesystem::relative(tty, root.file("sys/dev/char")),
                                        root.file("sys/dev/char/" + number));
        EXPECT_EQ(port_identity(link.port.port_path, root.path.c_str()), r.identity);
    }

    temp_dir root;
    std::filesystem::create_directories(root.file("sys/dev/char/" + number));
    write_text_file(root.file("sys/dev/char/" + number + "/type"), "0\n");
    EXPECT_EQ(port_settings_failure(link.port.port_path, root.path.c_str()),
              "no UART answers at " + peer.path + ": the node is there, no serial port is behind it");
    close_com_port(link.port);
}

// The receive trigger of a made-up UART under the device number of a real
// terminal: lowered at each open and put back at each close, as a reopen
// does; where this user may not write it, left as it is, with one line on
// what it costs and how to allow it.
TEST(PortDevice, ReceiveTriggerLoweredWhileOpenAndPutBack)
{
    pty_peer peer;
    struct stat st;
    ASSERT_EQ(::stat(peer.path.c_str(), &st), 0);
    std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    temp_dir root;
    ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
    std::string tty = root.file("sys/devices/pnp0/00:05/tty/ttyS0");
    std::filesystem::create_directories(tty);
    std::filesystem::create_directories(root.file("sys/dev/char"));
    std::filesystem::create_symlink(std::filesystem::relative(tty, root.file("sys/dev/char")),
                                    root.file("sys/dev/char/" + number));
    std::string trigger = tty + "/rx_trig_bytes";

    for (std::string found : {"8\n", "14\n"}) {
        SCOPED_TRACE(found);
        write_text_file(trigger, found);
        for (int open = 1; open <= 2; ++open) {
            port_handle h = port_open(peer.path.c_str(), root.path.c_str());
            ASSERT_NE(h, port_invalid_handle);
            EXPECT_EQ(read_text_file(trigger), "1\n") << "open " << open;
            EXPECT_EQ(port_receive_trigger_notice(), "");
            port_close(h);
            EXPECT_EQ(read_text_file(trigger), found) << "close " << open;
        }
    }

    write_text_file(trigger, "8\n");
    ASSERT_EQ(chmod(trigger.c_str(), 0444), 0);
    int status = as_ordinary_user({peer.path}, [&] {
        const group* g = getgrgid(getegid());
        std::string file = "/sys/class/tty/ttyS0/rx_trig_bytes";
        std::string expected = "(" + peer.path +
                               "'s receive trigger is 8 bytes and this user may not lower it: the last bytes of "
                               "every reply wait 4 characters' time, so F takes about 6 % longer and + and T about "
                               "a third; to allow it until the next boot: sudo chgrp " +
                               (g ? g->gr_name : std::to_string(getegid())) + " " + file + " && sudo chmod g+w " +
                               file + ", for every boot see the udev rule in the README)";
        port_handle h = port_open(peer.path.c_str(), root.path.c_str());
        std::string notice = port_receive_trigger_notice();
        port_close(h);
        std::string after = read_text_file(trigger);
        if (h != port_invalid_handle && notice == expected && after == "8\n")
            return 0;
        std::fprintf(stderr, "notice: %s\nexpected: %s\ntrigger after: %s\n", notice.c_str(), expected.c_str(),
                     after.c_str());
        return 1;
    });
    if (status < 0)
        GTEST_SKIP() << "no ordinary user to open the port as";
    EXPECT_EQ(status, 0) << "as an ordinary user; see the lines above";
}

TEST(PortAdvice, APortInUseNamesItsHolder)
{
    unit_link link;
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), end_record);
    run_result r = run_torvanel({.args = {peer.path, dir.file("fw.hex")}, .timeout_s = 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Sharing violation while opening com port\n" + peer.path + " is in use by process " +
                         std::to_string(getpid()) + " ("),
              std::string::npos)
        << r.out;
}

// Refused a device node, an ordinary user is told what would give access:
// joining its group only where that group may read and write it, and never
// group root, which nobody should be told to join.
TEST(PortAdvice, AccessDeniedNamesAGroupOnlyWhereJoiningHelps)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX owners, groups and modes";
    if (geteuid() != 0)
        GTEST_SKIP() << "device nodes of owner root are made by root";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    write_text_file(dir.file("fw.hex"), end_record);
    struct stat null_stat {};
    ASSERT_EQ(::stat("/dev/null", &null_stat), 0);
    const group* dialout = getgrnam("dialout");
    struct row {
        const char* what;
        const char* node;
        gid_t group;
        mode_t mode;
        std::string advice;  // the line after the error
    } rows[] = {
        {"a group that may read and write", "ttyG", dialout ? dialout->gr_gid : 0, 0660,
         "belongs to group dialout; to use it, join that group: sudo usermod -aG dialout $USER, then log in again."},
        {"group root", "ttyR", 0, 0660,
         "is open to its owner and group root only (mode 660); ask whoever looks after this machine for access to it "
         "(a udev rule), or run as its owner."},
        {"a group that may only read", "ttyO", dialout ? dialout->gr_gid : 0, 0640,
         "is open to its owner only (mode 640); ask whoever looks after this machine for access to it (a udev "
         "rule), or run as its owner."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.advice.find("dialout") != std::string::npos && !dialout) {
            std::printf("(skipped: %s: no group dialout here)\n", r.what);
            continue;
        }
        std::string node = dir.file(r.node);
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | r.mode, null_stat.st_rdev), 0);
        ASSERT_EQ(chown(node.c_str(), 0, r.group), 0);
        ASSERT_EQ(chmod(node.c_str(), r.mode), 0);
        std::string expected =
            "Error openning handleError: Access denied while opening com port\n" + node + " " + r.advice + "\n";
        int status = run_as_ordinary_user({}, {.args = {node, dir.file("fw.hex")}, .timeout_s = 20}, expected, 1);
        if (status < 0)
            GTEST_SKIP() << "no ordinary user to run the program as";
        EXPECT_EQ(status, 0) << "as an ordinary user; see the lines above";
    }
}

}  // namespace
