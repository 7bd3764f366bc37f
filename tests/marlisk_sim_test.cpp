// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated unit, driven through the real port layer as the program drives it.
#include "protocol/frames.h"
#include "protocol/receive.h"
#include "serial/com_port.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct connected_sim : sim_thread {
    unit_link link;
    explicit connected_sim(const sim_options& opt)
    {
        start(opt);
        testing::internal::CaptureStdout();
        bool ok = open_com_port(link.port, unit.slave_path.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
    }
    ~connected_sim() { close_com_port(link.port); }
};

sim_options started()
{
    sim_options o;
    o.started = true;
    return o;
}

std::string query(unit_link& link, char command)
{
    send_byte_command(link, command);
    EXPECT_EQ(get_line(link, link.respstr), 1);
    return link.respstr;
}

TEST(MarliskSim, RunningFirmwareAnswersItsFrames)
{
    connected_sim sim(started());
    unit_link& link = sim.link;
    EXPECT_EQ(query(link, '?'), "OK");
    EXPECT_EQ(query(link, 'V'), "105");
    EXPECT_EQ(query(link, 'M'), "MODEL9");

    unsigned char v[8];
    mem_read_block(link, 0, v);
    EXPECT_EQ(v[0], 104) << "the built-in flight is logged west of Greenwich, in degrees";
    mem_write_byte(link, 0x123, 0x1AB);
    mem_read_block(link, 0x120, v);
    EXPECT_EQ(v[3], 0xAB);

    send_byte_command(link, 'T');
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_cmd_l(link, link.retstr, 40), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(link.retstr), "Marlisk GPS firmware 105                ");

    send_byte_command(link, 'B');
    expect_k(link);
    sim.stop();
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"?", "V", "M", "J 0000", "I 0123ab", "J 0120", "T", "B"}));
}

TEST(MarliskSim, LoaderWritesCheckedPagesOnly)
{
    connected_sim sim(started());
    unit_link& link = sim.link;
    send_byte_command(link, 'B');
    expect_k(link);
    unsigned char page[64];
    for (int i = 0; i < 64; ++i)
        page[i] = static_cast<unsigned char>(i * 3);
    send_code_page(link, 0x60, page);
    expect_k(link);
    send_eeprom_page(link, 0x20, page);
    expect_k(link);

    // A frame whose check byte is wrong is refused and changes nothing.
    unsigned char frame[68];
    build_code_page(frame, 0x80, page);
    frame[67] ^= 1;
    port_write(link.port.com_handle, frame, 68);
    char reply = 0;
    ASSERT_EQ(port_read(link.port.com_handle, &reply, 1), 1);
    EXPECT_NE(reply, 'K');
    ASSERT_EQ(port_read(link.port.com_handle, &reply, 1), 1);  // ready again

    send_page_read(link, 0x60);
    get_page_reply(link, link.respstr);
    expect_k(link);
    EXPECT_EQ(std::memcmp(link.respstr, page, 64), 0);
    unsigned sum = 0;
    for (unsigned char b : page)
        sum += b;
    EXPECT_EQ(static_cast<unsigned char>(link.respstr[64]), sum & 0xFF);
    sim.stop();
    EXPECT_EQ(std::memcmp(sim.unit.flash + 0xC0, page, 64), 0);
    EXPECT_EQ(sim.unit.flash[0x100], 0xFF) << "the refused page stays erased";
    EXPECT_EQ(std::memcmp(sim.unit.eeprom + 0x40, page, 64), 0);
}

TEST(MarliskSim, PowerOnSignalThenGpsChatterThenQuiet)
{
    sim_options o;
    o.gps_delay_ms = 0;
    o.not_ok_queries = 2;
    connected_sim sim(o);
    unit_link& link = sim.link;
    sim_power_on(sim.unit);
    char c = 0;
    ASSERT_EQ(port_read(link.port.com_handle, &c, 1), 1);
    EXPECT_EQ(c, '!');
    wait_for_char(link, '$');
    char sentence[6] = {};
    ASSERT_EQ(port_read(link.port.com_handle, sentence, 5), 5);
    EXPECT_STREQ(sentence, "GPGGA");
    send_byte_command(link, '?');
    get_line(link, link.respstr);  // the sentence's tail runs into the first reply
    EXPECT_EQ(query(link, '?'), "NO FIX");
    EXPECT_EQ(query(link, '?'), "OK");
}

TEST(MarliskSim, SurvivesAReopenStorm)
{
    connected_sim sim(started());
    unit_link& link = sim.link;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) {
        reopen_com_port(link.port);
        if (i % 30 == 0) {
            EXPECT_EQ(query(link, 'V'), "105");
        }
    }
    // A frame split across a reopen is completed by the bytes after it.
    port_write(link.port.com_handle, "J", 1);
    reopen_com_port(link.port);
    port_write(link.port.com_handle, "\x00\x0d", 2);
    char got[10];
    ASSERT_EQ(port_read(link.port.com_handle, got, 10), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(static_cast<unsigned char>(got[0]), sim.unit.i2c[13]);
}

// An adapter's latency timer: the bytes to the host come no sooner than the
// timer allows, counted from the first byte held, and a full packet of 62
// comes at once. The unit is unpaced, so each reply is held whole.
TEST(MarliskSim, AdapterLatencyHoldsTheBytesToTheHost)
{
    sim_options o = started();
    o.adapter_latency_ms = 800;
    connected_sim sim(o);
    unit_link& link = sim.link;
    using clock = std::chrono::steady_clock;
    unsigned char got[128];

    auto sent = clock::now();
    ASSERT_TRUE(port_write(link.port.com_handle, "?", 1));
    ASSERT_EQ(port_read_some(link.port.com_handle, got, sizeof got, -1), 4) << "the short reply in one piece";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "OK\n\r");
    EXPECT_GE(clock::now() - sent, std::chrono::milliseconds(800));

    // Two text replies, 84 bytes: a packet, then the rest when the timer runs out.
    sent = clock::now();
    ASSERT_TRUE(port_write(link.port.com_handle, "TT", 2));
    ASSERT_EQ(port_read_some(link.port.com_handle, got, sizeof got, -1), 62) << "the packet waits for no timer";
    ASSERT_EQ(port_read(link.port.com_handle, got + 62, 22), 22);
    EXPECT_GE(clock::now() - sent, std::chrono::milliseconds(800));
    std::string text = "Marlisk GPS firmware 105                \n\r";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 84), text + text);
}

// The program reports its state in files when it is stopped.
TEST(MarliskSim, ProgramWritesItsReportsOnExit)
{
    unit_link link;
    temp_dir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(SIM_BINARY, SIM_BINARY, "--started", "--dump-flash", dir.file("flash").c_str(), "--dump-eeprom",
              dir.file("ee").c_str(), "--dump-i2c", dir.file("i2c").c_str(), "--frame-log", dir.file("log").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* p = fdopen(out[0], "r");
    char line[200] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    std::string path = std::string(line).substr(5);
    path.pop_back();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(link.port, path.c_str()));
    int value = 0x5A, address = 0x10;
    mem_write_byte(link, address, value);
    send_byte_command(link, 'B');
    expect_k(link);
    port_write(link.port.com_handle, "q", 1);  // starts no frame
    send_page_read(link, 0);
    get_page_reply(link, link.respstr);
    expect_k(link);
    close_com_port(link.port);
    testing::internal::GetCapturedStdout();
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    fclose(p);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_EQ(read_text_file(dir.file("log")), "I 00105a\nB\n# 71\nR 000000\n");
    EXPECT_EQ(read_text_file(dir.file("flash")), std::string(16384, '\xff'));
    EXPECT_EQ(read_text_file(dir.file("ee")), std::string(256, '\xff'));
    std::string i2c = read_text_file(dir.file("i2c"));
    ASSERT_EQ(i2c.size(), 32768u);
    EXPECT_EQ(i2c[0x10], 0x5A);
}

}  // namespace
