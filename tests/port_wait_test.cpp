// Waits on a silent unit: the notice, the end of a wait that will never end,
// and reopens that cannot flood; through the real binary on the simulated unit.
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_wait.h"
#include "support/e2e.h"
#include "update/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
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
    struct row {
        const char* what;
        std::string input;
        bool started;  // on and answering from the start; else powered when asked
        int power_on_ms;
        int gps_delay_ms;
        char late_frame;  // answered 1.5 s late; 0: none
        std::string awaited;
        std::string done;  // what the completed exchange prints
    } rows[] = {
        {"power-on", "B", false, 1500, 50, 0, "the unit's power-on signal", "Everything looks OK"},
        {"GPS output", "B", false, -1, 1500, 0, "the GPS's first position sentence", "Everything looks OK"},
        {"status", "B", false, -1, 50, '?', "the unit's status reply", "Everything looks OK"},
        {"version", "B", false, -1, 50, 'V', "the unit's version reply", "Everything looks OK"},
        {"model", "B", false, -1, 50, 'M', "the unit's model reply", "Everything looks OK"},
        {"loader acknowledgement in C", "C", false, -1, 50, 'B', "the loader's acknowledgement", "enter 'F' to update"},
        {"loader acknowledgement in F", "F", true, -1, 50, 'B', "the loader's acknowledgement", "Update complete"},
        {"page acknowledgement", "F", true, -1, 50, 'W', "the acknowledgement of code page 03", "Update complete"},
        {"page read-back", "F", true, -1, 50, 'R', "the read-back of code page 03", "Update complete"},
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
        EXPECT_NE(got.out.find(r.done, at), std::string::npos) << "the exchange completes after the notice\n"
                                                               << got.out;
        EXPECT_EQ(got.status, 0) << got.out;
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

TEST_F(wait_fixture, NoNoticeWhenTurnedOffOrInTheMonitor)
{
    sim_options o;
    o.started = true;
    o.delays = {{'J', 1500}};
    sim.start(o);
    setenv("TORVANEL_STALL_SECONDS", "0", 1);
    run_result got = run_torvanel({.args = {sim.port(), firmware()}, .input = "J 10", .timeout_s = 30});
    EXPECT_EQ(got.out.find("(nothing from"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("address is 10\n"), std::string::npos) << got.out;

    setenv("TORVANEL_STALL_SECONDS", "1", 1);
    pty_peer peer;
    got = run_torvanel({.args = {peer.path, firmware()}, .input = "M", .timeout_s = 3});
    EXPECT_TRUE(got.timed_out) << "M runs until it is stopped";
    EXPECT_EQ(got.out.find("(nothing from"), std::string::npos) << got.out;
}

TEST_F(wait_fixture, LostRepliesStopTheCommand)
{
    std::string fw = firmware();
    struct row {
        const char* what;
        std::string input;  // the command, then "x" to show the prompt comes back
        int hangup_at;      // the frame the unit hangs up at, unanswered
        std::string lost;   // the message
        std::string never;  // made-up output that must not appear
        size_t frames;      // frames that reached the unit
    } rows[] = {
        {"J", "J 10 x", 1, "reading the unit's reply for I2C memory at 10 from", "ffff", 1},
        {"T", "T x", 5, "reading the unit's reply for I2C memory at 4 from", "Data Miscompare", 5},
        {"+ to standard output", "+\nx", 11, "reading the unit's reply for I2C memory at 27 from", "</kml>", 11},
        {"+NAME", "+" + dir.file("track.kml") + "\nx", 11, "reading the unit's reply for I2C memory at 27 from",
         "KML document written", 11},
        {"1", "1 x", 1, "reading the unit's text reply from", "Retstr is", 1},
        {"Z", "C R Z x", 4, "Z: the unit did not acknowledge the first flash page: nothing came", "", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        // Z writes to the loader: C brings the unit into it, powered when asked.
        o.started = r.input[0] != 'C';
        o.gps_delay_ms = 50;
        o.hangup_after = r.hangup_at;
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw},
                                       .input = r.input,
                                       .power_on_prompt = o.started ? nullptr : &unit.unit,
                                       .timeout_s = 30});
        EXPECT_NE(got.out.find(r.lost), std::string::npos) << got.out;
        if (!r.never.empty()) {
            EXPECT_EQ(got.out.find(r.never), std::string::npos) << got.out;
        }
        EXPECT_EQ(got.out.substr(got.out.size() - prompt.size() * 2 - 1), prompt + prompt + "\n")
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

TEST_F(wait_fixture, LostPortsAreReopenedAtMostOnceASecond)
{
    struct row {
        const char* what;
        std::string port;  // empty: the simulated unit, which hangs up at its first frame
        std::string input;
        std::string message;  // printed at each reopen
    } rows[] = {
        {"B on a device that yields nothing", "null", "B", "Error setting comm state"},
        {"C on a unit that hung up", "", "C", "Error: File not found while opening com port"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.hangup_after = 1;
        unit.start(o);
        std::string port = r.port.empty() ? unit.port() : private_null_device(dir);
        run_result got =
            run_torvanel({.args = {port, firmware()}, .input = r.input, .power_on_prompt = &unit.unit, .timeout_s = 4});
        EXPECT_TRUE(got.timed_out) << "the wait goes on" << got.out;
        size_t at = got.out.find(prompt);
        size_t reopens = count_of(got.out.substr(at == std::string::npos ? 0 : at), r.message);
        EXPECT_GE(reopens, 2u) << got.out;
        EXPECT_LE(reopens, 5u) << "at most one reopen a second over 4 s\n" << got.out;
        EXPECT_LT(got.cpu_seconds, 0.5) << "no spinning";
        EXPECT_EQ(count_of(got.out, "the port itself fails: is the adapter still plugged in?"), 1u)
            << "a port that fails at once is silence too\n"
            << got.out;
    }
}

TEST_F(wait_fixture, BytesFromBeforeTheStartAnswerNothing)
{
    sim_options o;
    o.started = true;
    sim.start(o);
    // What an interrupted run or a unit left on the line: a refusal, a stale K.
    ASSERT_EQ(::write(sim.unit.master, "EKE", 3), 3);
    run_result got = run_torvanel({.args = {sim.port(), firmware()}, .input = "F", .timeout_s = 30});
    EXPECT_NE(got.out.find("Update complete"), std::string::npos) << got.out;
    EXPECT_EQ(got.status, 0);
}

TEST(StaleInput, NeverTakenAsAReply)
{
    pty_peer peer;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(peer.path.c_str()));
    testing::internal::GetCapturedStdout();
    // The unit was switched on while the prompt waited: its signal and a sentence wait on the port.
    // The line talks, so the block is read twice, and both reads must agree.
    peer.send("!$GPGGA,170000,3946.57,N");
    std::thread unit([&] {
        for (int reads = 0; reads < 2; ++reads) {
            std::string frame;
            char c;
            while (frame.size() < 3 && ::read(peer.master, &c, 1) == 1)
                frame += c;
            peer.send(std::string("\x01\x80\x7f\xff\x00\x10\x20\x30K\n", 10));
        }
    });
    int v[8] = {};
    EXPECT_TRUE(mem_read_block(0x10, v));
    unit.join();
    EXPECT_EQ(std::vector<int>(v, v + 8), (std::vector<int>{1, -128, 127, -1, 0, 0x10, 0x20, 0x30}));
    close_com_port();
}

TEST(StaleInput, DrainedBeforeAQuestion)
{
    pty_peer peer;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(peer.path.c_str()));
    testing::internal::GetCapturedStdout();
    peer.send("$GPGGA,120000,4807.038,N,01131.000,E\n\rOK\n\r");
    drain_stale_input();
    peer.send("V");
    char c = 0;
    ASSERT_EQ(read_port(&c, 1), 1);
    EXPECT_EQ(c, 'V') << "nothing sent before the drain is left to be read as a reply";
    close_com_port();
}

TEST(PortListing, ListsAdaptersOfAMadeUpTree)
{
    temp_dir root;
    std::filesystem::create_directories(root.file("dev/serial/by-id"));
    for (const char* tty : {"ttyUSB0", "ttyACM1", "ttyS0", "tty1"})
        std::filesystem::create_directories(root.file(std::string("sys/class/tty/") + tty));
    write_text_file(root.file("dev/ttyUSB0"), "");
    std::filesystem::create_symlink("../../ttyUSB0", root.file("dev/serial/by-id/usb-Maker_Cable_42-if00-port0"));
    // Left behind by an adapter that is unplugged.
    std::filesystem::create_symlink("../../ttyUSB7", root.file("dev/serial/by-id/usb-Maker_Cable_43-if00-port0"));
    EXPECT_EQ(port_list_serial_ports(root.path.c_str()),
              (std::vector<std::string>{"/dev/serial/by-id/usb-Maker_Cable_42-if00-port0 (ttyUSB0)", "/dev/ttyACM1"}));
    temp_dir empty;
    EXPECT_TRUE(port_list_serial_ports(empty.path.c_str()).empty());
}

TEST(PortAdvice, APortInUseNamesItsHolder)
{
    pty_peer peer;
    ASSERT_TRUE(open_com_port(peer.path.c_str()));
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), end_record);
    run_result r = run_torvanel({.args = {peer.path, dir.file("fw.hex")}, .timeout_s = 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Sharing violation while opening com port\n" + peer.path + " is in use by process " +
                         std::to_string(getpid()) + " ("),
              std::string::npos)
        << r.out;
}

}  // namespace
