// SPDX-License-Identifier: GPL-2.0-or-later
// The command line and the prompt, through the real binary.
#include "console/command_table.h"
#include "console/usage.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string banner = std::string("\nMarlisk GPS Flash Update Program, Version ") + TORVANEL_VERSION +
                           "\n==================================+===========\n\n";
// The line after a lower-case word that is a command in capitals.
std::string capitals(char letter)
{
    return std::string("commands are capital letters: did you mean ") + letter + "?\n";
}

const std::string usage_line = std::string("Usage: ") + usage_synopsis + "   (torvanel --help for more)\n";

std::string startup(int version, const std::string& model_line)
{
    return "Warning: You are about to update the firmware on your Marlisk GPS!\n\n--> NEW FIRMWARE VERSION " +
           std::to_string(version) + "\n--> FOR HARDWARE MODEL " + model_line +
           "\nMake sure the Marlisk GPS is powered OFF.\nConnect the serial cable to the Marlisk GPS.\n"
           "Enter 'B' to continue (or 'C' to test) \n\n(? lists the commands; the end of the input, " +
           (windows_build() ? "Ctrl-Z then Enter" : "Ctrl-D") + ", leaves)\n";
}

const std::string verify_only_line =
    "-v: verify only: F reads the code pages back and compares them; nothing will be written\n";

// PORT and FILE.hex reach the program as typed, in letters that the ANSI code
// page of Windows (1252 under wine) does not hold.
TEST(Console, ArgumentsInAnyLanguage)
{
    sim_thread sim;
    sim.start(sim_options{});
    temp_dir dir;
    std::string fw = dir.file("\xd0\xbf\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0.hex");  // UTF-8
    write_text_file(fw, hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 9}) + ":00000001FF\n");
    run_result r = run_torvanel({.args = {sim.port(), fw}, .timeout_s = 60});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("--> NEW FIRMWARE VERSION 105\n"), std::string::npos) << r.out;
}

TEST(Console, CommandLines)
{
    sim_thread sim;
    sim.start(sim_options{});
    temp_dir dir;
    std::string fw = dir.file("fw.hex"), plain = dir.file("plain.hex"), odd = dir.file("odd.hex");
    write_text_file(fw, hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 9}) + ":00000001FF\n");
    write_text_file(plain, hex_records(0x00C0, {1, 2, 3}) + ":00000001FF\n");
    write_text_file(odd, hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 5}) + ":00000001FF\n");
    std::string port = sim.port();
    std::string null_device = private_null_device(dir);
    std::string long_name(256, 'p');
    std::string model9 = "9 (2-meter amplified adf7012)\n";
    // After a port that does not exist comes a line of the ports that do,
    // which depend on the machine (the listing has a test of its own).
    const std::string ports_line = "PORTS\n";
    // The device path a port name is opened by.
    auto device_path = [](const std::string& name) { return (windows_build() ? "\\\\.\\" : "/dev/") + name; };
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string out;
        int status;
        bool posix_only = false;  // a POSIX device path
    } rows[] = {
        {"no arguments", {}, "", banner + "Usage: Torvanel comport file.hex\n" + usage_line, 2},
        {"four arguments", {port, fw, "-v", "x"}, "", banner + "Usage: Torvanel comport file.hex\n" + usage_line, 2},
        {"a switch in the wrong case",
         {port, fw, "-V"},
         "",
         banner + "Usage: torvanel comport file.hex [-v]\n" + usage_line,
         2},
        {"another third argument",
         {port, fw, "-e"},
         "",
         banner + "Usage: torvanel comport file.hex [-v]\n" + usage_line,
         2},
        {"--version", {"--version"}, "", "torvanel " TORVANEL_VERSION "\n", 0},
        {"--help after a port and a file",
         {port, fw, "--help"},
         "",
         banner + "Usage: torvanel comport file.hex [-v]\n" + usage_line,
         2},
        {"one argument other than a switch", {port}, "", banner + "Usage: Torvanel comport file.hex\n" + usage_line, 2},
        // No port is opened in these: the unit receives nothing.
        {"--help with another argument", {"--help", "x"}, "", banner + "--help: stands alone\n" + usage_line, 2},
        {"-h with another argument", {"-h", port}, "", banner + "-h: stands alone\n" + usage_line, 2},
        {"--list-ports with another argument",
         {"--list-ports", port},
         "",
         banner + "--list-ports: stands alone\n" + usage_line,
         2},
        {"an unknown long option alone", {"--verbose"}, "", banner + "--verbose: no such option\n" + usage_line, 2},
        {"an unknown long option where the file stands",
         {port, "--verbose"},
         "",
         banner + "--verbose: no such option\n" + usage_line,
         2},
        {"-v", {port, fw, "-v"}, "", banner + startup(105, model9) + verify_only_line + prompt + "\n", 0},
        {"-ee", {port, fw, "-ee"}, "", banner + startup(105, model9) + prompt + "\n", 0},
        {"missing device",
         {"ttyNoSuchPort9", fw},
         "",
         banner + "Error openning handleError: File not found while opening com port\n" + ports_line +
             "(the path tried: " + device_path("ttyNoSuchPort9") + ")\n",
         1},
        {"a name with a slash, not at its start, is a path from the current folder",
         {"pts/99999", fw},
         "",
         banner + "Error openning handleError: File not found while opening com port\n" + ports_line +
             "(the path tried: pts/99999, taken relative to the current folder " +
             std::filesystem::current_path().string() + "; a device is named by its whole path: /dev/pts/99999)\n",
         1,
         true},
        {"missing file",
         {port, dir.file("none.hex")},
         "",
         banner + "error opening hexfile: " + dir.file("none.hex") + ": No such file or directory\n",
         1},
        {"a refused file",
         {port, dir.file("bad.hex")},
         "",
         banner + dir.file("bad.hex") + ":1: record does not begin with ':'\n" + dir.file("bad.hex") +
             ": 1 faulty record: file refused\n",
         1},
        {"no version record",
         {port, plain},
         "",
         banner + startup(0, "0 (70-centimeter non amplified cc1050)\n") + prompt + "\n",
         0},
        {"a model outside the table", {port, odd}, "", banner + startup(105, "5") + prompt + "\n", 0},
        {"a HEX path that is a directory",
         {port, dir.path},
         "",
         banner + "error reading hexfile: " + dir.path + ": Is a directory\n",
         1,
         true},
        {"binary bytes at the prompt",
         {port, fw},
         std::string("\x01\xff\x00q\x7f", 5) + "\n\x80",
         // Windows takes input that is no UTF-8 in the ANSI code page (1252).
         banner + startup(105, model9) + prompt +
             no_command_line(windows_build() ? "\\x01\\xc3\\xbf\\x00q\\x7f" : "\\x01\\xff\\x00q\\x7f") + prompt +
             no_command_line(windows_build() ? "\\xe2\\x82\\xac" : "\\x80") + prompt + "\n",
         1},
        {"a port name of 255 characters still fits",
         {std::string(255, 'q'), fw},
         "",
         banner + "Error openning handleError: File not found while opening com port\n" + ports_line +
             "(the path tried: " + device_path(std::string(255, 'q')) + ")\n",
         1},
        {"port name too long",
         {long_name, fw},
         "",
         banner + "Error: port name is 256 characters long, at most 255 fit\n",
         1},
        // No serial settings can be read back from it: the unit is not there.
        {"a device that takes no settings",
         {null_device, fw},
         "",
         banner + "Error setting comm state\n" + null_device + " takes no serial settings, it is no serial port: " +
             std::strerror(ENOTTY) + " (errno " + std::to_string(ENOTTY) + ")\n",
         1,
         true},
        {"words that name no command",
         {port, fw},
         "b x\n  zz\tq",
         banner + startup(105, model9) + prompt + no_command_line("b") + capitals('B') + prompt + no_command_line("x") +
             prompt + no_command_line("zz") + capitals('Z') + prompt + no_command_line("q") + prompt + "\n",
         1},
        {"? lists the commands and what each needs, and is no failure",
         {port, fw},
         "?\n",
         banner + startup(105, model9) + prompt + "Commands, one word each, named by its first character:\n" +
             commands_help(true) + prompt + "\n",
         0},
        {"a word of 100 characters is one word",
         {port, fw},
         std::string(100, 'x'),
         banner + startup(105, model9) + prompt + no_command_line(std::string(40, 'x') + "...") + prompt + "\n",
         1},
        {"blank lines are harmless", {port, fw}, "\n \n\t\n", banner + startup(105, model9) + prompt + "\n", 0},
    };
    write_text_file(dir.file("bad.hex"), "junk\n");
    for (const auto& r : rows) {
        if (r.posix_only && windows_build())
            continue;
        SCOPED_TRACE(r.what);
        run_result got = run_torvanel({.args = r.args, .input = r.input, .timeout_s = 20});
        std::string out = got.out;
        if (size_t at = r.out.find(ports_line); at != std::string::npos && out.compare(0, at, r.out, 0, at) == 0) {
            size_t end = out.find('\n', at);
            std::string listing = end == std::string::npos ? out.substr(at) : out.substr(at, end + 1 - at);
            EXPECT_TRUE(listing.rfind("Serial ports on this machine: ", 0) == 0 ||
                        listing == "No serial adapter was found on this machine: is it plugged in?\n")
                << listing;
            out = out.substr(0, at) + ports_line + (end == std::string::npos ? "" : out.substr(end + 1));
        }
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(got.status, r.status);
    }
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << "nothing reaches the unit from the start-up alone";
}

// The help is the one place that names every switch and command: each has a
// line of its own, and -h is the same text.
TEST(Console, HelpNamesEverySwitchAndCommand)
{
    run_result help = run_torvanel({.args = {"--help"}, .timeout_s = 20});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + usage_synopsis + "\n", 0), 0u) << help.out;
    for (const char* entry : {"\n  -v ", "\n  -ee ", "\n  -h, --help ", "\n  --version "}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(help.out.find(entry), std::string::npos);
    }
    // Every command of the table, with its operands and each line of its
    // help: the first after them, the others in the same column under it,
    // with nothing but blanks before them.
    for (std::size_t i = 0; i < command_count; ++i) {
        const command_entry& e = command_table[i];
        std::string entry = std::string("\n  ") + e.letter + e.operands + " ";
        SCOPED_TRACE(entry);
        size_t at = help.out.find(entry);
        ASSERT_NE(at, std::string::npos);
        size_t column = std::string::npos;
        for (const char* line = e.help; *line;) {
            std::string text(line, std::strcspn(line, "\n"));
            size_t found = help.out.find(text + "\n", at);
            ASSERT_NE(found, std::string::npos) << text;
            size_t line_start = help.out.rfind('\n', found) + 1;
            if (column == std::string::npos) {
                EXPECT_EQ(line_start, at + 1) << "the first line is the entry's own";
                column = found - line_start;
            } else {
                EXPECT_EQ(help.out.substr(line_start, found - line_start), std::string(column, ' ')) << text;
            }
            at = found + text.size();
            line += text.size() + (line[text.size()] == '\n' ? 1 : 0);
        }
        EXPECT_EQ(find_command(e.letter), &e);
    }
    run_result h = run_torvanel({.args = {"-h"}, .timeout_s = 20});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
}

}  // namespace

namespace {

TEST(Console, UnreadableHexFile)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX users and file modes";
    pty_peer peer;
    temp_dir dir;
    std::string fw = dir.file("fw.hex");
    write_text_file(fw, ":00000001FF\n");
    ASSERT_EQ(chmod(fw.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string expected = banner + "error opening hexfile: " + fw + ": Permission denied\n";
    // Root reads every file: the program runs as an ordinary user.
    int status = run_as_ordinary_user({peer.path}, {.args = {peer.path, fw}, .timeout_s = 20}, expected, 1);
    if (status < 0)
        GTEST_SKIP() << "no ordinary user to run the program as";
    EXPECT_EQ(status, 0) << "as an ordinary user; see the lines above";
}

}  // namespace

namespace {

// Started by a careless user or a hostile environment, the program sends the
// unit nothing it was not asked to send, and changes no file.
TEST(Console, HostileStarts)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX descriptors, FIFOs and devices";
    sim_thread sim;
    sim_options o;
    o.started = true;
    sim.start(o);
    temp_dir dir;
    std::string fw = dir.file("fw.hex"), fifo = dir.file("fw.fifo"), wide = dir.file("wide.hex"),
                huge = dir.file("huge.hex");
    std::string fw_text = hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 9}) + ":00000001FF\n";
    write_text_file(fw, fw_text);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_text_file(wide, fw_text + std::string(10 << 20, '0') + "\n");
    write_text_file(huge, fw_text + std::string((16 << 20) + 1, '\n'));
    std::string model9 = "9 (2-meter amplified adf7012)\n";
    std::string started = banner + startup(105, model9);
    const std::string swapped = ": not a serial port; the port comes first: torvanel PORT FILE.hex\n";
    auto feed_fifo = [&](int) {
        // Waits for the program's open of the FIFO, as a writer does.
        int w = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        EXPECT_EQ(write(w, fw_text.data(), fw_text.size()), static_cast<ssize_t>(fw_text.size()));
        close(w);
    };
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string out;
        int status;
        std::vector<std::string> frames;
        bool close_stdin = false;
        std::string stdout_to = "";
        std::function<void(int)> script = nullptr;
    } rows[] = {
        // With 0 closed the port became descriptor 0: commands came from the unit.
        {"standard input closed", {sim.port(), fw}, "", started + "Torvanel> \n", 0, {}, true},
        // With 1 closed the port became descriptor 1: the banner went to the unit.
        {"standard output closed", {sim.port(), fw}, "J 10", "", 0, {"J 0010"}, false, "-"},
        // Neither file is opened as a port, so neither is written: the folder stays as it was.
        {"PORT a regular file", {fw, fw}, "B", banner + fw + swapped, 1, {}},
        {"the two arguments swapped", {fw, sim.port()}, "B", banner + fw + swapped, 1, {}},
        {"a bare name ending in .hex, found nowhere",
         {"sample.hex", sim.port()},
         "B",
         banner + "sample.hex" + swapped,
         1,
         {}},
        {"PORT a directory", {dir.path, fw}, "B", banner + dir.path + ": not a serial device\n", 1, {}},
        {"HEX a FIFO", {sim.port(), fifo}, "", started + "Torvanel> \n", 0, {}, false, "", feed_fifo},
        {"HEX from /dev/stdin", {sim.port(), "/dev/stdin"}, fw_text, started + "Torvanel> \n", 0, {}},
        {"HEX /dev/zero",
         {sim.port(), "/dev/zero"},
         "",
         banner + "/dev/zero:1: the line is longer than 1024 characters\n/dev/zero: 1 faulty record: file refused\n",
         1,
         {}},
        {"HEX with a line of 10 MB",
         {sim.port(), wide},
         "",
         banner + wide + ":3: the line is longer than 1024 characters\n" + wide + ": 1 faulty record: file refused\n",
         1,
         {}},
        {"HEX over 16 MiB",
         {sim.port(), huge},
         "",
         banner + "error reading hexfile: " + huge + ": larger than 16 MiB; file refused\n",
         1,
         {}},
    };
    auto before = folder_state(dir.path);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        size_t sent_before = sim.unit.frames.size();
        run_request req{.args = r.args, .input = r.input, .timeout_s = 20};
        req.close_stdin = r.close_stdin;
        req.stdout_to = r.stdout_to;
        req.script = r.script;
        run_result got = run_torvanel(req);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.status, r.status);
        // The frames of this run: the unit's thread has logged them once the
        // program has ended and the next exchange is answered; J is answered
        // before the program reads on, so its frame is logged already.
        std::vector<std::string> sent(sim.unit.frames.begin() + static_cast<long>(sent_before), sim.unit.frames.end());
        EXPECT_EQ(sent, r.frames);
        EXPECT_EQ(folder_state(dir.path), before) << "no file changed";
    }
}

}  // namespace

namespace {

// However the program ends, the port is free again: its exclusive flag, which
// belongs to the terminal and outlives the program while another holds it
// open, is cleared; and the last line of output is ended.
TEST(Console, PortReleasedOnEveryWayOut)
{
    if (windows_build())
        GTEST_SKIP() << "the POSIX exclusive flag";
    temp_dir dir;
    std::string fw = dir.file("fw.hex");
    write_text_file(fw, hex_records(0x00C0, {1, 2, 3}) + ":00000001FF\n");
    struct row {
        const char* what;
        std::string input;
        std::string reply_to_loader_request;  // "": no reply
        std::string last_line;
        int status;
    } rows[] = {
        {"end of input", "", "", "Torvanel> \n", 0},
        {"a failure ends the update", "F", "E",
         "Error: Expcting 'K', got 45: E\nNothing was written: the unit is unchanged.\n", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        pty_peer peer;
        run_request req{.args = {peer.path, fw}, .input = r.input, .timeout_s = 20};
        if (!r.reply_to_loader_request.empty()) {
            req.script = [&](int) {
                char c = 0;
                pollfd pf{peer.master, POLLIN, 0};
                if (poll(&pf, 1, 20000) > 0 && read(peer.master, &c, 1) == 1 && c == 'B')
                    peer.send(r.reply_to_loader_request);
                else
                    ADD_FAILURE() << "no loader request";
            };
        }
        run_result got = run_torvanel(req);
        EXPECT_EQ(got.status, r.status);
        ASSERT_GE(got.out.size(), r.last_line.size());
        EXPECT_EQ(got.out.substr(got.out.size() - r.last_line.size()), r.last_line);
        int exclusive = 1;
        ASSERT_EQ(ioctl(peer.slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
    }
}

}  // namespace

namespace {

// A stall period that is no whole number of seconds within a day is refused
// before anything is opened: the port named here does not even exist, and an
// open would say so.
TEST(Console, BadStallSecondsRefusedAtTheStart)
{
    temp_dir dir;
    std::string hex = dir.file("fw.hex");
    write_text_file(hex, ":00000001FF\n");
    for (const char* value : {"abc", "-1", "10s", "86401", " 5", "0x10"}) {
        SCOPED_TRACE(value);
        setenv("TORVANEL_STALL_SECONDS", value, 1);
        run_result r = run_torvanel({.args = {dir.file("no-such-port"), hex}, .timeout_s = 20});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("TORVANEL_STALL_SECONDS is \"" + std::string(value) +
                             "\": it takes a whole number of seconds from 0 to 86400"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("openning"), std::string::npos) << "refused before the port is opened";
    }
    for (const char* value : {"", "0", "86400"}) {
        SCOPED_TRACE(value);
        setenv("TORVANEL_STALL_SECONDS", value, 1);
        run_result r = run_torvanel({.args = {dir.file("no-such-port"), hex}, .timeout_s = 20});
        EXPECT_EQ(r.out.find("TORVANEL_STALL_SECONDS is"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("openning"), std::string::npos) << "taken: the port is opened next";
    }
    unsetenv("TORVANEL_STALL_SECONDS");
}

// Started with no arguments in a console window of its own, as a
// double-click in Explorer starts it, the program waits for Enter before
// the window closes with it; in a console it shares (a shell's, here the
// console helper's) it ends at once, as it does at a terminal.
TEST(Console, AWindowOfItsOwnWaitsForEnter)
{
    const char* helper = std::getenv("TORVANEL_CONSOLE_PROGRAM");
    std::string shared = helper ? helper : "";
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "a console of its own" : "a shared console");
        // Without the helper, wine runs the program alone in the terminal's console.
        if (own)
            unsetenv("TORVANEL_CONSOLE_PROGRAM");
        run_result r = run_torvanel({.timeout_s = 60, .console = true, .keys = {{"Press Enter to close", "\n"}}});
        if (!shared.empty())
            setenv("TORVANEL_CONSOLE_PROGRAM", shared.c_str(), 1);
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, 2) << r.out;
        bool asks = own && windows_build();
        EXPECT_EQ(r.out.find("(torvanel --help for more)\nPress Enter to close") != std::string::npos, asks) << r.out;
        EXPECT_EQ(count_of(r.out, "Press Enter"), asks ? 1u : 0u) << r.out;
    }
}

}  // namespace
