// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/link.h"

#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

TEST(ComPort, FirstOpenSetsRawLineWithoutXonXoff)
{
    unit_link link;
    pty_peer peer;
    termios before = peer.settings();
    before.c_iflag |= IXON | IXOFF | ICRNL;
    before.c_lflag |= ECHO | ICANON | ISIG;
    cfsetospeed(&before, B38400);
    tcsetattr(peer.slave, TCSANOW, &before);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    termios t = peer.settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_STREQ(link.port.port_path, peer.path.c_str());

    // Every byte passes as it is, CR and LF and control characters included.
    const char wire[] = "\r\n\x03\x11\x13\n\r";
    ASSERT_EQ(::write(peer.master, wire, 7), 7);
    char got[7];
    ASSERT_EQ(port_read(link.port.com_handle, got, 7), 7);
    EXPECT_EQ(std::string(got, 7), std::string(wire, 7));
}

TEST(ComPort, ReopenKeepsXonXoffAndWorks)
{
    unit_link link;
    pty_peer peer;
    ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
    termios t = peer.settings();
    t.c_iflag |= IXON;
    cfsetospeed(&t, B1200);
    tcsetattr(peer.slave, TCSANOW, &t);

    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        reopen_com_port(link.port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    t = peer.settings();
    EXPECT_NE(t.c_iflag & IXON, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    ASSERT_EQ(::write(peer.master, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(port_read(link.port.com_handle, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(port_write(link.port.com_handle, "y", 1));
    ASSERT_EQ(::read(peer.master, &c, 1), 1);
    EXPECT_EQ(c, 'y');
}

TEST(ComPort, FailedReopenReportsAndLeavesHandleInvalid)
{
    unit_link link;
    // Opened through a link of this test's own: a terminal's number comes back
    // with the next terminal opened, the removed link never does.
    temp_dir dir;
    std::string node = dir.file("port");
    {
        pty_peer peer;
        ASSERT_EQ(::symlink(peer.path.c_str(), node.c_str()), 0);
        ASSERT_TRUE(open_com_port(link.port, node.c_str()));
        ASSERT_EQ(::unlink(node.c_str()), 0);
    }  // the terminal is gone, and its path with it
    testing::internal::CaptureStdout();
    reopen_com_port(link.port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: File not found while opening com portError setting comm state\n");
    EXPECT_EQ(link.port.com_handle, port_invalid_handle);
    char c;
    EXPECT_EQ(port_read(link.port.com_handle, &c, 1), 0);
}

TEST(ComPort, SecondOpenerIsRefused)
{
    unit_link link;
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    ASSERT_TRUE(open_com_port(link.port, peer.path.c_str()));
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), ":00000001FF\n");
    run_result r = run_torvanel({.args = {peer.path, dir.file("fw.hex")}, .timeout_s = 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error openning handleError: Sharing violation while opening com port"), std::string::npos)
        << r.out;
}

// A terminal program that ran on the port before left it cooked, with
// hardware flow control and parity: at the prompt none of that is left. Under
// wine only what the port's settings record carries reaches the terminal
// (baud rate, frame, XON/XOFF, CTS flow); the rest is wine's own doing.
TEST(ComPort, WhatAnEarlierProgramLeftIsOffAtThePrompt)
{
    sim_thread sim;
    sim.start(sim_options{});
    std::string port = sim.port();
    termios left{};
    tcgetattr(sim.unit.own_slave, &left);
    left.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    left.c_cflag = (left.c_cflag & ~CSIZE) | CS7;
    left.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IUCLC | ISTRIP | INPCK;
    left.c_oflag |= OPOST;
    left.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    cfsetispeed(&left, B38400);
    cfsetospeed(&left, B38400);
    ASSERT_EQ(tcsetattr(sim.unit.own_slave, TCSANOW, &left), 0);

    temp_dir dir;
    write_text_file(dir.file("fw.hex"), ":00000001FF\n");
    run_result r = run_torvanel({.args = {port, dir.file("fw.hex")}, .stop_at = "Torvanel> ", .timeout_s = 60});
    ASSERT_NE(r.out.find("Torvanel> "), std::string::npos) << r.out;
    termios t{};
    tcgetattr(sim.unit.own_slave, &t);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "hardware flow control";
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    if (windows_build())
        return;
    EXPECT_EQ(t.c_iflag & (IXANY | ICRNL | INLCR | IUCLC | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
}

// The names a Windows user may type for a port: the old spelling with a colon
// and a device path. Both reach the unit.
TEST(ComPort, WindowsPortNamesReachThePrompt)
{
    if (!windows_build())
        GTEST_SKIP() << "port names of the Windows build";
    sim_thread sim;
    sim.start(sim_options{});
    std::string port = sim.port();
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), ":00000001FF\n");
    for (const std::string& name : {port + ":", "\\\\.\\" + port}) {
        SCOPED_TRACE(name);
        run_result r = run_torvanel({.args = {name, dir.file("fw.hex")}, .timeout_s = 60});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Enter 'B' to continue"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    }
}

// An open that fails for none of the four reasons with a text of their own
// says what the system said, with its number.
TEST(ComPort, RefusedNameGivesTheSystemsReason)
{
    std::string name = "/dev/null/port";
    std::string reason = std::string(std::strerror(ENOTDIR)) + " (errno " + std::to_string(ENOTDIR) + ")";
    if (windows_build()) {
        name = "COM7?";
        reason = " (error 123)";  // ERROR_INVALID_NAME; the words are the system's own
    }
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), ":00000001FF\n");
    run_result r = run_torvanel({.args = {name, dir.file("fw.hex")}, .timeout_s = 60});
    EXPECT_EQ(r.status, 1);
    size_t at = r.out.find("Error openning handleError opening com port");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t because = r.out.find(reason, at);
    ASSERT_NE(because, std::string::npos) << r.out;
    EXPECT_GT(because, at + std::strlen("Error openning handleError opening com port") + 1) << "a reason in words";
}

}  // namespace

namespace {

// A plain open of the terminal by another program of the same user: 0, or the errno.
int open_error(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// While the program holds the port no other opener gets it; the program's own
// reopen does, and once the port is closed so does everyone. The terminal's
// other descriptors stay open throughout, so the exclusive flag is only gone
// when the program clears it.
TEST(ComPort, ExclusiveWhileOpenReleasedOnClose)
{
    unit_link link;
    pty_peer peer;
    // The terminal is the user's own, as a port in use would be.
    ASSERT_EQ(::chmod(peer.path.c_str(), 0600), 0);
    int status = as_ordinary_user({peer.path}, [&] {
        int faults = 0;
        auto check = [&](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what);
                ++faults;
            }
        };
        testing::internal::CaptureStdout();
        bool opened = open_com_port(link.port, peer.path.c_str());
        int while_open = open_error(peer.path);
        reopen_com_port(link.port);
        bool reopened = link.port.com_handle != port_invalid_handle;
        int while_reopened = open_error(peer.path);
        close_com_port(link.port);
        int after_close = open_error(peer.path);
        std::string out = testing::internal::GetCapturedStdout();
        check(opened, "the first open failed");
        check(while_open == EBUSY, "another opener got the port while it was open");
        check(reopened && out.empty(), ("the program's own reopen failed: " + out).c_str());
        check(while_reopened == EBUSY, "another opener got the port after the reopen");
        check(after_close == 0, ("the closed port stays refused: " + std::string(std::strerror(after_close))).c_str());
        return faults;
    });
    if (status < 0)
        GTEST_SKIP() << "no ordinary user to run the openers as (root passes over the exclusive flag)";
    EXPECT_EQ(status, 0) << "as an ordinary user; see the lines above";
}

// A pseudo-terminal has no modem lines and refuses the call, so what can be
// checked here is that the program asks for DTR on the port it opened, as the
// system call trace shows it.
TEST(ComPort, OpenRaisesDtr)
{
    if (windows_build())
        GTEST_SKIP() << "the system call trace is of the POSIX build";
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here";
    pty_peer peer;
    temp_dir dir;
    write_text_file(dir.file("fw.hex"), ":00000001FF\n");
    std::string trace = dir.file("trace");
    std::string traced = "strace -f -qq -e trace=file,ioctl -o " + trace + " " + TORVANEL_BINARY;
    ASSERT_EQ(::setenv("TORVANEL_PROGRAM", traced.c_str(), 1), 0);
    run_result r = run_torvanel({.args = {peer.path, dir.file("fw.hex")}, .timeout_s = 30});
    ::unsetenv("TORVANEL_PROGRAM");
    // Its end is not examined: a leak checker cannot run under the tracer.
    ASSERT_NE(r.out.find("Torvanel> "), std::string::npos) << r.out;
    std::istringstream lines(read_text_file(trace));
    std::string port_fd, raised;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("open") != std::string::npos && line.find("\"" + peer.path + "\"") != std::string::npos &&
            line.find(" = ") != std::string::npos)
            port_fd = line.substr(line.rfind(" = ") + 3);
        else if (!port_fd.empty() && line.find("TIOCM_DTR") != std::string::npos &&
                 (line.find("ioctl(" + port_fd + ", TIOCMBIS") != std::string::npos ||
                  line.find("ioctl(" + port_fd + ", TIOCMSET") != std::string::npos))
            raised = line;
    }
    ASSERT_FALSE(port_fd.empty()) << read_text_file(trace);
    EXPECT_FALSE(raised.empty()) << read_text_file(trace);
}

}  // namespace

namespace {

// After a reply lost to a pulled cable the port stays closed, and so it
// does after a write the port refused; the next command that talks to the
// unit opens it again first, or says what to do and sends nothing. A port
// left open on the dead handle would fail every later write, even with the
// unit back.
TEST(ComPort, TheNextCommandReopensAPortClosedByALostReplyOrWrite)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    if (geteuid() != 0)
        GTEST_SKIP() << "hanging up a terminal that stays takes root";
    temp_dir dir;
    std::string fw = dir.file("fw.hex");
    write_text_file(fw, ":00000001FF\n");
    struct row {
        const char* what;
        bool at_prompt;  // the cable goes while the prompt waits: the next write fails; else within +
        bool back;
    } rows[] = {
        {"a reply lost, the unit back", false, true},
        {"a reply lost, the unit away", false, false},
        {"a write refused, the unit back", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = true;
        unit.start(o);
        std::string port = dir.file("port");
        ::unlink(port.c_str());
        ASSERT_EQ(::symlink(unit.port().c_str(), port.c_str()), 0);
        auto pull = [&] {
            ::unlink(port.c_str());
            EXPECT_EQ(::ioctl(unit.unit.own_slave, TIOCVHANGUP), 0);
        };
        auto plug_back = [&] {
            if (r.back) {
                EXPECT_EQ(::symlink(unit.unit.slave_path.c_str(), port.c_str()), 0);
            }
        };
        bool pulled = false;
        run_request req{.args = {port, fw}, .input = r.at_prompt ? "" : "+\n", .timeout_s = 60};
        if (r.at_prompt) {
            // The unit is back before the write into the dead handle fails.
            req.then_at = prompt;
            req.then = [&] {
                pull();
                plug_back();
            };
            req.then_input = "0\nJ 10\n";
        } else {
            // The cable goes in the middle of an exchange: its read or its write fails.
            req.then_at = "Error: ";
            req.then = plug_back;
            req.then_input = "J 10\n";
        }
        run_result got = run_torvanel(req, [&](const std::string& out) {
            if (r.at_prompt || pulled || out.find("<coordinates>") == std::string::npos)
                return;
            pulled = true;  // in the middle of the log
            pull();
        });
        EXPECT_FALSE(got.timed_out) << got.out;
        EXPECT_EQ(got.status, 1) << "the lost command is a failed one\n" << got.out;
        std::string after = got.out.substr(std::min(got.out.find("Error: "), got.out.size()));
        EXPECT_EQ(after.find("the port is not open"), std::string::npos) << after;
        if (r.at_prompt) {
            EXPECT_EQ(count_of(after, "Error: writing"), 1u) << "only the write into the dead handle fails\n" << after;
        }
        if (r.back) {
            std::string values;
            for (int a = 0x10; a < 0x18; ++a) {
                char v[16];
                std::snprintf(v, sizeof v, "%s%x", a == 0x10 ? "" : " ", static_cast<signed char>(unit.unit.i2c[a]));
                values += v;
            }
            EXPECT_NE(after.find("address is 10\n" + values + "\n"), std::string::npos) << after;
        } else {
            EXPECT_NE(after.find("address is 10\nError: File not found while opening com portError setting comm state\n"
                                 "Error: " +
                                 port +
                                 " is closed since a reply was lost, and cannot be opened again; nothing was sent. "
                                 "Plug the unit's adapter back in, then give the command again\n"),
                      std::string::npos)
                << after;
        }
        unit.stop();
        std::vector<std::string> frames = unit.frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back() == "J 0010", r.back) << "a J goes out only when the port is back";
    }
}

}  // namespace

namespace {

// Each stall notice names the other programs that have the port open, since
// one that reads it may have taken the reply and left no other trace; the
// far end of a pseudo-terminal (here the simulated unit, in this process) is
// the line itself, not another program.
TEST(ComPort, StallNoticesNameTheOtherHoldersOfThePort)
{
    if (windows_build())
        GTEST_SKIP() << "a Windows port is opened for one program alone";
    temp_dir dir;
    std::string fw = dir.file("fw.hex");
    write_text_file(fw, ":00000001FF\n");
    struct row {
        const char* what;
        int holders;
    } rows[] = {{"another program holds the port", 1}, {"two other programs", 2}, {"no other program", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        unit.start({});  // not powered: nothing answers
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::string port = unit.port();  // made before the fork: the child allocates nothing
        std::vector<pid_t> others;
        for (int k = 0; k < r.holders; ++k) {
            std::fflush(nullptr);
            pid_t other = fork();
            if (other == 0) {
                // A program of its own: none of the simulated unit's descriptors.
                int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                for (int d = 3; d < 1024; ++d)
                    if (d != fd && d != ready[1])
                        ::close(d);
                char c = fd >= 0 ? 'y' : 'n';
                (void)::write(ready[1], &c, 1);
                ::pause();
                _exit(0);
            }
            ASSERT_GT(other, 0);
            others.push_back(other);
            char c = 'n';
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
            ASSERT_EQ(c, 'y');
        }
        setenv("TORVANEL_STALL_SECONDS", "1", 1);
        run_result got =
            run_torvanel({.args = {port, fw}, .input = "J 10", .stop_at = "Ctrl-C stops.", .timeout_s = 30});
        unsetenv("TORVANEL_STALL_SECONDS");
        for (pid_t other : others) {
            ::kill(other, SIGTERM);
            ::waitpid(other, nullptr, 0);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        size_t at = got.out.find("(nothing from " + unit.port() + " for 1 s:");
        ASSERT_NE(at, std::string::npos) << got.out;
        std::string notice = got.out.substr(at, got.out.find('\n', at) - at);
        std::string named = "waiting for the unit's I2C memory reply; " + unit.port() + " is also open in process";
        auto holder = [&](int k) { return std::to_string(others[k]) + " (torvanel_tests)"; };
        if (r.holders == 1) {
            EXPECT_NE(notice.find(named + " " + holder(0) + "; is the unit"), std::string::npos) << notice;
        } else if (r.holders == 2) {
            // In the order the system lists them.
            bool either =
                notice.find(named + "es " + holder(0) + ", " + holder(1) + "; is the unit") != std::string::npos ||
                notice.find(named + "es " + holder(1) + ", " + holder(0) + "; is the unit") != std::string::npos;
            EXPECT_TRUE(either) << notice;
        } else {
            EXPECT_EQ(notice.find(named), std::string::npos) << notice;
        }
        EXPECT_EQ(notice.find(std::to_string(getpid()) + " ("), std::string::npos)
            << "the simulated unit holds the far end\n"
            << notice;
    }
}

}  // namespace
