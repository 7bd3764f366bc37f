// SPDX-License-Identifier: GPL-2.0-or-later
// torvanel --list-ports: the serial ports of the machine, from what the
// system tells of them, and the line after a failed open.
#include "serial/port_diagnostics.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A made-up tree of a machine with a USB adapter behind ttyUSB0 (the stable
// name a udev rule gives it) and a 16550 behind ttyS1, as a kernel of the
// serial core's time lays it out: the UART's nearest drivers ("port",
// "ctrl") are the core's own, the platform's driver above them.
TEST(PortDescription, TellsEachPortsMakerAndDriver)
{
    if (windows_build())
        GTEST_SKIP() << "the tree is read by the POSIX build, in process";
    temp_dir root;
    namespace fs = std::filesystem;
    auto dir = [&](const std::string& d) {
        fs::create_directories(root.file(d));
        return root.file(d);
    };
    std::string usb = dir("sys/devices/usb1/1-1");
    write_text_file(usb + "/idVendor", "0403\n");
    write_text_file(usb + "/idProduct", "6001\n");
    write_text_file(usb + "/manufacturer", "Maker\n");
    write_text_file(usb + "/product", "Cable 42\n");
    std::string tty = dir("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    fs::create_directory_symlink(dir("sys/bus/usb-serial/drivers/ftdi_sio"), tty + "/driver");
    std::string uart = dir("sys/devices/pnp0/00:01/00:01:0/00:01:0.0");
    fs::create_directory_symlink(dir("sys/bus/serial-base/drivers/port"), uart + "/driver");
    fs::create_directory_symlink(dir("sys/bus/serial-base/drivers/ctrl"),
                                 root.file("sys/devices/pnp0/00:01/00:01:0/driver"));
    fs::create_directory_symlink(dir("sys/bus/pnp/drivers/serial"), root.file("sys/devices/pnp0/00:01/driver"));
    fs::create_directory_symlink(tty, dir("sys/class/tty/ttyUSB0") + "/device");
    fs::create_directory_symlink(uart, dir("sys/class/tty/ttyS1") + "/device");
    write_text_file(root.file("sys/class/tty/ttyS1/type"), "4\n");
    dir("sys/class/tty/ttyS0");
    write_text_file(root.file("sys/class/tty/ttyS0/type"), "0\n");
    dir("dev/serial/by-id");
    write_text_file(root.file("dev/ttyUSB0"), "");
    fs::create_symlink("../../ttyUSB0", root.file("dev/serial/by-id/usb-Maker_Cable_42-if00-port0"));
    EXPECT_EQ(port_describe_serial_ports(root.path.c_str()),
              (std::vector<std::string>{"/dev/ttyUSB0 (/dev/serial/by-id/usb-Maker_Cable_42-if00-port0): Maker Cable "
                                        "42, USB 0403:6001, driver ftdi_sio, open in no other process",
                                        "/dev/ttyS1: driver serial, open in no other process"}));
    temp_dir empty;
    EXPECT_TRUE(port_describe_serial_ports(empty.path.c_str()).empty());
}

// The real program on this machine: a line for each port and status 0, or
// the line of a machine without one and status 1. (Wine lists its COM1,
// "\Device\Serial0", not the COM7 link the tests make.)
TEST(PortDescription, ListPortsStandsAlone)
{
    run_result r = run_torvanel({.args = {"--list-ports"}, .timeout_s = 20});
    if (r.status == 1) {
        EXPECT_EQ(r.out, "No serial adapter was found on this machine: is it plugged in?\n");
    } else {
        EXPECT_EQ(r.status, 0) << r.out;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_EQ(line.rfind(windows_build() ? "COM" : "/dev/", 0), 0u) << line;
            EXPECT_NE(line.find(": "), std::string::npos) << "the port, then what is known of it: " << line;
        }
    }
}

}  // namespace
