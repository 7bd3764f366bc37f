// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated unit, driven through the real port layer, byte by byte: what
// each option sends is pinned here, apart from the program's own readers.
#include "protocol/frames.h"
#include "protocol/unit_output_reader.h"
#include "serial/com_port.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    void send(const std::string& bytes) { ASSERT_TRUE(port_write(link.port.com_handle, bytes.data(), bytes.size())); }
    std::string read(size_t n)
    {
        std::string got(n, '\0');
        got.resize(static_cast<size_t>(std::max(0, port_read(link.port.com_handle, got.data(), static_cast<int>(n)))));
        return got;
    }
    // What comes up to and with `end`.
    std::string read_to(const std::string& end)
    {
        std::string got;
        while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
            std::string c = read(1);
            if (c.empty())
                break;
            got += c;
        }
        return got;
    }
};

sim_options started()
{
    sim_options o;
    o.started = true;
    return o;
}

std::string bytes_of(const std::uint8_t* b, int n)
{
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

TEST(MarliskSim, RunningFirmwareAnswersItsFrames)
{
    connected_sim sim(started());
    sim.send("?");
    EXPECT_EQ(sim.read(4), "OK\n\r");
    sim.send("V");
    EXPECT_EQ(sim.read(5), "105\n\r");
    sim.send("M");
    EXPECT_EQ(sim.read(8), "MODEL9\n\r");
    sim.send(std::string("J\0\0", 3));
    std::string j = sim.read(10);
    EXPECT_EQ(j[0], 104) << "the built-in flight is logged west of Greenwich, in degrees";
    EXPECT_EQ(j.substr(8), "K\n") << "two more bytes after the eight";
    sim.send("I\x01\x23\xab");
    EXPECT_EQ(sim.read(2), "K\n");
    sim.send("J\x01\x20");
    EXPECT_EQ(static_cast<unsigned char>(sim.read(10)[3]), 0xAB);
    sim.send("T");
    EXPECT_EQ(sim.read(42), "Marlisk GPS firmware 105                \n\r");
    sim.send("B");
    EXPECT_EQ(sim.read(1), "K");
    sim.stop();
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"?", "V", "M", "J 0000", "I 0123ab", "J 0120", "T", "B"}));
}

TEST(MarliskSim, LoaderWritesCheckedPagesOnly)
{
    connected_sim sim(started());
    sim.send("B");
    EXPECT_EQ(sim.read(1), "K");
    unsigned char page[64];
    for (int i = 0; i < 64; ++i)
        page[i] = static_cast<unsigned char>(i * 3);
    unsigned char frame[68];
    sim.send(bytes_of(frame, build_code_page(frame, 0x60, page)));
    EXPECT_EQ(sim.read(1), "K");
    sim.send(bytes_of(frame, build_eeprom_page(frame, 0x20, page)));
    EXPECT_EQ(sim.read(1), "K");

    // A frame whose check byte is wrong is refused and changes nothing.
    build_code_page(frame, 0x80, page);
    frame[67] ^= 1;
    sim.send(bytes_of(frame, 68));
    EXPECT_EQ(sim.read(2), "EK") << "refused, then ready again";

    sim.send(bytes_of(frame, build_page_read(frame, 0x60)));
    std::string reply = sim.read(66);
    EXPECT_EQ(reply.substr(0, 64), bytes_of(page, 64));
    unsigned sum = 0;
    for (unsigned char b : page)
        sum += b;
    EXPECT_EQ(static_cast<unsigned char>(reply[64]), sum & 0xFF);
    EXPECT_EQ(reply[65], 'K');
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
    sim_power_on(sim.unit);
    EXPECT_EQ(sim.read(1), "!");
    std::string sentence = sim.read_to("\r\n");
    EXPECT_EQ(sentence.rfind("$GPGGA,", 0), 0u) << sentence;
    sim.send("?");
    EXPECT_EQ(sim.read_to("\n\r"), "NO FIX\n\r") << "the first query ends the chatter";
    sim.send("?");
    EXPECT_EQ(sim.read(8), "NO FIX\n\r");
    sim.send("?");
    EXPECT_EQ(sim.read(4), "OK\n\r");
}

TEST(MarliskSim, SurvivesAReopenStorm)
{
    connected_sim sim(started());
    unit_link& link = sim.link;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) {
        reopen_com_port(link.port);
        if (i % 30 == 0) {
            sim.send("V");
            EXPECT_EQ(sim.read(5), "105\n\r");
        }
    }
    // A frame split across a reopen is completed by the bytes after it.
    sim.send("J");
    reopen_com_port(link.port);
    sim.send(std::string("\x00\x0d", 2));
    std::string got = sim.read(10);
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

// The program reports its state in files when it is stopped; its options take
// "--name value" and "--name=value" alike. It tells its process number and
// the command that powers it on.
TEST(MarliskSim, ProgramWritesItsReportsOnExit)
{
    unit_link link;
    temp_dir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(SIM_BINARY, SIM_BINARY, "--started", "--dump-flash", dir.file("flash").c_str(),
              ("--dump-eeprom=" + dir.file("ee")).c_str(), "--dump-i2c", dir.file("i2c").c_str(),
              ("--frame-log=" + dir.file("log")).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* p = fdopen(out[0], "r");
    char line[200] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    std::string path = std::string(line).substr(5);
    path.pop_back();
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(std::string(line),
              "pid " + std::to_string(pid) + " (power on: kill -USR1 " + std::to_string(pid) + ")\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_com_port(link.port, path.c_str()));
    testing::internal::GetCapturedStdout();
    char reply[80];
    ASSERT_TRUE(port_write(link.port.com_handle, "I\x00\x10\x5a", 4));
    ASSERT_EQ(port_read(link.port.com_handle, reply, 2), 2);
    ASSERT_TRUE(port_write(link.port.com_handle, "Bq", 2));  // q starts no frame
    ASSERT_EQ(port_read(link.port.com_handle, reply, 1), 1);
    ASSERT_TRUE(port_write(link.port.com_handle, std::string("R\0\0\0", 4).data(), 4));
    ASSERT_EQ(port_read(link.port.com_handle, reply, 66), 66);
    close_com_port(link.port);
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

// What each receiver sends, as the program's reader of the unit's output
// frames it: every item whole and checked, in the order of its period, and
// the share of the line that the benchmark's limit is computed from.
TEST(MarliskSim, EachReceiverSendsItsItems)
{
    struct told {
        std::string kinds;  // S: sentence (with its address), P: packet, O: other bytes
        static void on_item(void* context, output_item kind, const std::uint8_t* b, int n)
        {
            auto* t = static_cast<told*>(context);
            if (kind == output_item::sentence)
                t->kinds.append(" ").append(reinterpret_cast<const char*>(b) + 1, 5);
            else if (kind == output_item::packet)
                t->kinds += " P" + std::to_string(n);
            else
                t->kinds += " O";
        }
    };
    struct row {
        const char* name;
        int period_ms;
        std::string first_periods;     // the items of periods 0 and 1
        double share_low, share_high;  // of a 9600-baud line
    } rows[] = {
        {"cycle", 1000, " GPGGA GPGSA GPGSV GPGSV GPGSV GPRMC GPVTG GPGGA GPGSA GPGSV GPGSV GPGSV GPRMC GPVTG", 0.42,
         0.55},
        {"5hz", 200, " GPGGA GPRMC GPGGA GPRMC", 0.73, 0.77},
        {"10hz", 100, " GPRMC GPRMC", 0.71, 0.75},
        {"nonstop", 0, " GPGGA GPRMC", 1, 1},
        {"0.5hz", 2000, " GPGGA GPGSA GPRMC GPGGA GPGSA GPRMC", 0.09, 0.12},
        {"lengths", 250, " PSIMT PSIMT", 0.3, 0.6},
        {"binary", 1000, " GPGGA P100 GPRMC P63 GPGGA P100 GPRMC P63", 0.2, 0.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gps_profile p;
        ASSERT_TRUE(sim_gps_profile(r.name, &p));
        EXPECT_EQ(sim_gps_period_ms(p), r.period_ms);
        unit_output_reader reader;
        told t;
        reader.on_item = told::on_item;
        reader.context = &t;
        reader_reset(reader);
        reader_quiet_line(reader);
        long sentences = 0;
        for (long n = 0; n < 2; ++n)
            for (const std::string& item : sim_gps_burst(p, n, 0, &sentences))
                reader_feed(reader, reinterpret_cast<const std::uint8_t*>(item.data()), static_cast<int>(item.size()));
        EXPECT_EQ(t.kinds, r.first_periods);
        double share = 0, mean_item = 0;
        sim_gps_load(p, 9600, &share, &mean_item);
        EXPECT_GE(share, r.share_low);
        EXPECT_LE(share, r.share_high);
        EXPECT_GT(mean_item, 30);
    }
    // The packets of the binary receiver hold $ bytes; lengths sends each
    // length from the shortest sentence to the reader's limit once a round.
    gps_profile binary, lengths;
    ASSERT_TRUE(sim_gps_profile("binary", &binary) && sim_gps_profile("lengths", &lengths));
    long sentences = 0;
    std::vector<std::string> b = sim_gps_burst(binary, 0, 0, &sentences);
    EXPECT_NE(b[1].find('$'), std::string::npos);
    EXPECT_NE(b[3].find("$GPGSA"), std::string::npos);
    EXPECT_EQ(sim_sentence_limit, sentence_limit);
    std::vector<int> seen;
    for (long n = 0; n < sim_sentence_limit - 10; ++n)
        seen.push_back(static_cast<int>(sim_gps_burst(lengths, n, 0, &sentences)[0].size()));
    std::sort(seen.begin(), seen.end());
    std::vector<int> every;
    for (int l = 11; l <= sim_sentence_limit; ++l)
        every.push_back(l);
    EXPECT_EQ(seen, every);
    // Now and then a wrong check: every third sentence here.
    unit_output_reader reader;
    reader_reset(reader);
    sentences = 0;
    for (long n = 0; n < 4; ++n)
        for (const std::string& item : sim_gps_burst(binary, n, 3, &sentences))
            reader_feed(reader, reinterpret_cast<const std::uint8_t*>(item.data()), static_cast<int>(item.size()));
    EXPECT_EQ(reader.tally.wrong_checks, 8 / 3);
    EXPECT_EQ(reader.tally.sentences + reader.tally.wrong_checks, 8);
    EXPECT_EQ(reader.tally.packets, 8);
}

// On the wire, paced: the receiver's first period as sim_gps_burst gives it,
// and a reply to each frame sent while it talks, after the item in progress
// and never within one, also through an adapter that holds bytes 16 ms.
TEST(MarliskSim, TheUnitAnswersAfterTheItemInProgress)
{
    for (int latency : {0, 16}) {
        SCOPED_TRACE("adapter latency " + std::to_string(latency));
        sim_options o = started();
        o.baud = 9600;
        o.gps = gps_profile::fast;
        o.gps_delay_ms = 0;
        o.adapter_latency_ms = latency;
        connected_sim sim(o);
        long sentences = 0;
        std::string first;
        for (const std::string& item : sim_gps_burst(o.gps, 0, 0, &sentences))
            first += item;
        EXPECT_EQ(sim.read(first.size()), first);
        unit_output_reader& r = sim.link.input.reader;
        reader_reset(r);
        reader_quiet_line(r);  // the start of a period is a boundary
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE("J " + std::to_string(i));
            // Sent as the reader reads on, wherever the output stands.
            reader_expect(r, reply_form::mem_read);
            sim.send(std::string("J\0\x10", 3));
            // A reply within a few items, or the wait fails at once.
            for (int n = 0; !reader_exchange_over(r); ++n) {
                std::string c = sim.read(1);
                ASSERT_TRUE(c.size() == 1 && n < 1000) << "no reply framed";
                reader_feed(r, reinterpret_cast<const std::uint8_t*>(c.data()), 1);
            }
            EXPECT_FALSE(r.doubtful);
            EXPECT_EQ(bytes_of(r.reply, r.reply_length),
                      std::string(reinterpret_cast<const char*>(sim.unit.i2c + 0x10), 8) + "K\n");
            for (int n = 0; !reader_may_send(r); ++n) {
                std::string c = sim.read(1);
                ASSERT_TRUE(c.size() == 1 && n < 1000) << "the place is lost for good";
                reader_feed(r, reinterpret_cast<const std::uint8_t*>(c.data()), 1);
            }
        }
        EXPECT_EQ(r.tally.other_bytes, 0) << "every byte an item or a reply";
    }
}

// The replies a unit must not give, on demand: each after the sentence the
// frame found going out, the second J only.
TEST(MarliskSim, RepliesTheWayAUnitMustNot)
{
    struct row {
        const char* what;
        misreply how;
        std::string (*check)(const std::string& got, const std::string& reply);  // "" when right
        int more = 0;  // bytes on the wire beyond the reply's; -1: up to a sentence's end
    } rows[] = {
        {"inside a sentence", misreply::inside,
         [](const std::string& got, const std::string& reply) -> std::string {
             size_t at = got.find(reply);
             if (at == std::string::npos || at == 0)
                 return "no reply within";
             std::string sentence = got.substr(0, at) + got.substr(at + reply.size());
             return sentence.rfind("$GPGGA,", 0) == 0 && sentence.substr(sentence.size() - 2) == "\r\n" ? ""
                                                                                                        : "no sentence";
         },
         -1},
        {"run on", misreply::run_on,
         [](const std::string& got, const std::string& reply) -> std::string {
             return got.rfind(reply, 0) == 0 && got.size() > reply.size() + 5 &&
                            got.find('$', reply.size()) == std::string::npos && got.substr(got.size() - 2) == "\r\n"
                        ? ""
                        : "no sentence's tail after the reply";
         },
         -1},
        {"like a sentence", misreply::lookalike_sentence,
         [](const std::string& got, const std::string& reply) -> std::string {
             return got.size() == reply.size() && got.rfind("$GPGGA,", 0) == 0 ? "" : "no sentence's start";
         }},
        {"like a packet", misreply::lookalike_packet,
         [](const std::string& got, const std::string& reply) -> std::string {
             return got.size() == reply.size() && got.rfind("\xB5\x62\x01\x07", 0) == 0 ? "" : "no packet's start";
         }},
        {"after a stray byte", misreply::after_stray,
         [](const std::string& got, const std::string& reply) -> std::string {
             return got == " " + reply ? "" : "no space before the reply";
         },
         1},
        {"after a broken-off start", misreply::after_broken_start,
         [](const std::string& got, const std::string& reply) -> std::string {
             return got == "$GP" + reply ? "" : "no $GP before the reply";
         },
         3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_options o = started();
        o.misreplies = {{r.how, 'J', 2}};
        connected_sim sim(o);
        std::string reply = std::string(reinterpret_cast<const char*>(sim.unit.i2c + 0x10), 8) + "K\n";
        sim.send(std::string("J\0\x10", 3));
        EXPECT_EQ(sim.read(10), reply) << "the first J as ever";
        sim.send(std::string("J\0\x10", 3));
        std::string got = r.more < 0 ? sim.read_to("\r\n") : sim.read(reply.size() + static_cast<size_t>(r.more));
        EXPECT_EQ(r.check(got, reply), "") << got;
        sim.send(std::string("J\0\x10", 3));
        EXPECT_EQ(sim.read(10), reply) << "the third as ever";
    }
}

// The wire as a program on the pty reads it, up to the end of `items` items,
// a letter each: S a sentence (with its check or without), P a binary packet,
// ! the power-on signal, and the stray bytes _ (20), 0 (00), f (FF) and n (an
// empty CR LF); ? for any other byte.
std::string wire_shape(connected_sim& sim, int items)
{
    std::string got, shape;
    size_t at = 0;
    auto have = [&](size_t n) {
        while (got.size() < at + n) {
            char b[512];
            int r = port_read_some(sim.link.port.com_handle, b, sizeof b, 5000);
            if (r <= 0)
                return false;
            got.append(b, static_cast<size_t>(r));
        }
        return true;
    };
    while (items > 0 && have(1)) {
        char c = got[at];
        if (c == '$') {
            size_t end;
            while ((end = got.find("\r\n", at)) == std::string::npos && have(got.size() - at + 1)) {
            }
            if (end == std::string::npos)
                break;
            shape += 'S';
            at = end + 2;
            --items;
        } else if (c == '\xB5' && have(6)) {
            size_t n = 8 + static_cast<unsigned char>(got[at + 4]) + 256u * static_cast<unsigned char>(got[at + 5]);
            if (!have(n))
                break;
            shape += 'P';
            at += n;
            --items;
        } else if (c == '\r' && have(2) && got[at + 1] == '\n') {
            shape += 'n';
            at += 2;
        } else {
            shape += c == ' ' ? '_' : c == '\0' ? '0' : c == '\xFF' ? 'f' : c == '!' ? '!' : '?';
            ++at;
        }
    }
    return shape;
}

// --stray: after every Nth item relayed, the chatter's or any receiver's
// (packets count), one stray byte of the cycle goes out before the next item.
TEST(MarliskSim, StrayBytesFallBetweenItems)
{
    struct row {
        const char* what;
        gps_profile gps;
        int every, items;
        std::string shape;
    } rows[] = {
        {"chatter", gps_profile::none, 2, 9, "!SS_SS0SSfSSnS"},
        {"nonstop", gps_profile::nonstop, 3, 7, "!SSS_SSS0S"},
        {"binary", gps_profile::binary, 1, 4, "!S_P0SfP"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_options o;
        o.gps_delay_ms = 0;
        o.gps = r.gps;
        o.chatter_ms = r.gps == gps_profile::none ? 2 : 0;
        o.stray_every = r.every;
        connected_sim sim(o);
        sim_power_on(sim.unit);
        EXPECT_EQ(wire_shape(sim, r.items), r.shape);
    }
}

// A stray byte between a frame and its reply: the one --stray has due when the
// unit answers after an item, or the one --reply-after-stray asks for, which
// takes the cycle on.
TEST(MarliskSim, StrayBytesBeforeReplies)
{
    {
        SCOPED_TRACE("--stray 3, a reply after the third item of a period");
        sim_options o;
        o.gps_delay_ms = 0;
        o.gps = gps_profile::slow;  // three items, then two seconds of quiet
        o.stray_every = 3;
        connected_sim sim(o);
        sim_power_on(sim.unit);
        ASSERT_EQ(wire_shape(sim, 3), "!SSS");
        sim.send("V");
        EXPECT_EQ(sim.read(6), " 105\n\r");
        sim.send("V");
        EXPECT_EQ(sim.read(5), "105\n\r") << "one stray only";
    }
    SCOPED_TRACE("--reply-after-stray V, every V");
    sim_options o = started();
    o.misreplies = {{misreply::after_stray, 'V', 0}};
    connected_sim sim(o);
    for (int i = 0; i < 5; ++i)
        sim.send("V");
    EXPECT_EQ(sim.read(28), std::string(" 105\n\r\0"
                                        "105\n\r\xFF"
                                        "105\n\r\r\n105\n\r 105\n\r",
                                        28));
}

// --no-checksums: every sentence ends at its last field, CR LF directly.
TEST(MarliskSim, SentencesWithoutChecksums)
{
    for (gps_profile p : {gps_profile::none, gps_profile::cycle}) {
        SCOPED_TRACE(p == gps_profile::none ? "chatter" : "cycle");
        sim_options o;
        o.gps_delay_ms = 0;
        o.gps = p;
        o.no_checksums = true;
        connected_sim sim(o);
        sim_power_on(sim.unit);
        ASSERT_EQ(sim.read(1), "!");
        long sentences = 0;
        std::vector<std::string> checked = sim_gps_burst(p, 0, 0, &sentences);
        for (size_t i = 0; i < std::max<size_t>(checked.size(), 1); ++i) {
            std::string got = sim.read_to("\r\n");
            if (p == gps_profile::none) {
                EXPECT_EQ(got.rfind("$GPGGA,", 0), 0u) << got;
                EXPECT_EQ(got.substr(got.size() - 4), ",,\r\n") << got;
            } else {
                ASSERT_EQ(checked[i].substr(checked[i].size() - 5, 1), "*");
                EXPECT_EQ(got, checked[i].substr(0, checked[i].size() - 5) + "\r\n");
            }
        }
    }
}

// The trailers of J, I and T as given; a pair alternates, each form counting
// its own replies.
TEST(MarliskSim, ReplyTrailersAsGiven)
{
    sim_options o = started();
    o.mem_trailer = {"K\n", "\r\n"};
    o.write_reply = {"$G", ""};  // a trailer that begins like a sentence
    o.text_trailer = {"\n\r", "\n\n"};
    connected_sim sim(o);
    struct step {
        std::string frame;
        size_t data;  // bytes before the trailer
        std::string trailer;
    } steps[] = {
        {std::string("J\0\x10", 3), 8, "K\n"},
        {std::string("I\x01\x00\x55", 4), 0, "$G"},
        {"T", 40, "\n\r"},
        {std::string("J\0\x10", 3), 8, "\r\n"},
        {"T", 40, "\n\n"},
        {std::string("J\0\x10", 3), 8, "K\n"},
        {"I\x01\x01\x55", 0, "$G"},
        {std::string("J\0\x10", 3), 8, "\r\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.frame.substr(0, 1));
        sim.send(s.frame);
        std::string got = sim.read(s.data + 2);
        EXPECT_EQ(got.substr(s.data), s.trailer);
    }
}

// What a program on the pty is handed at 9600 baud, by the size of its reads:
// one byte at a time straight from the line (a 16550 at receive trigger 1) or
// through an adapter's 1 ms timer, shorter than a byte's time; lumps of up to
// 16 through the adapter's default 16 ms.
TEST(MarliskSim, BytesComeOneAtATimeOrInLumps)
{
    struct row {
        int latency_ms;
        int median_low, median_high;  // of the reads' sizes
    } rows[] = {{0, 1, 1}, {1, 1, 1}, {16, 12, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE("adapter latency " + std::to_string(r.latency_ms));
        sim_options o = started();
        o.baud = 9600;
        o.gps = gps_profile::nonstop;
        o.gps_delay_ms = 0;
        o.adapter_latency_ms = r.latency_ms;
        connected_sim sim(o);
        std::vector<int> sizes;
        for (int total = 0; total < 300;) {
            char b[256];
            int n = port_read_some(sim.link.port.com_handle, b, sizeof b, 5000);
            ASSERT_GT(n, 0);
            sizes.push_back(n);
            total += n;
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_GE(sizes[sizes.size() / 2], r.median_low);
        EXPECT_LE(sizes[sizes.size() / 2], r.median_high);
    }
}

// Memories may hold what looks like GPS output, a whole sentence or a whole
// binary packet: J's eight bytes and R's page serve them as they are.
TEST(MarliskSim, MemoriesThatLookLikeItemsAreServedAsTheyAre)
{
    const std::string sentence = "$GPTXT,01,01,02,ANTENNA OK*36\r\n";
    const std::string packet("\xB5\x62\x06\x01\x00\x00\x07\x1B", 8);  // a whole packet, no payload
    temp_dir dir;
    std::string memory = packet + sentence;
    memory.resize(48, '\xFF');
    write_text_file(dir.file("i2c"), memory);
    std::vector<unsigned char> pages(128, 0xFF);
    std::copy(sentence.begin(), sentence.end(), pages.begin());
    std::copy(packet.begin(), packet.end(), pages.begin() + 64);
    write_text_file(dir.file("fw.hex"), hex_records(0, pages) + ":00000001FF\n");
    sim_options o = started();
    o.i2c_file = dir.file("i2c");
    o.flash_hex = dir.file("fw.hex");
    connected_sim sim(o);
    for (int a = 0; a < 48; a += 8) {
        SCOPED_TRACE("J at " + std::to_string(a));
        sim.send(std::string("J\0", 2) + static_cast<char>(a));
        EXPECT_EQ(sim.read(10), memory.substr(static_cast<size_t>(a), 8) + "K\n");
    }
    sim.send("B");
    ASSERT_EQ(sim.read(1), "K");
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE("R of page " + std::to_string(page));
        unsigned char frame[68];
        sim.send(bytes_of(frame, build_page_read(frame, page * 32)));
        std::string got = sim.read(66);
        EXPECT_EQ(got.substr(0, 64), std::string(pages.begin() + page * 64, pages.begin() + page * 64 + 64));
        EXPECT_EQ(got.substr(65), "K");
    }
}

}  // namespace
