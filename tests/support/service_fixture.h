// SPDX-License-Identifier: GPL-2.0-or-later
// The fixture of the service commands' tests: the real binary on a simulated
// unit served from a thread of the test, with an empty firmware file.
#pragma once

#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

// A position, all zeros, erased memory,
// a longitude of 150 degrees west that must stay west,
// a latitude of 95 degrees that lies off the globe,
// 0 degrees 5 minutes west (London lies at 0 degrees), 0 degrees 0.0000
// minutes of longitude (the meridian), 0 degrees of latitude (the
// equator), and 0, 0 with a time.
inline const unsigned char tricky_records[][13] = {
    {122, 25, 12, 34, 37, 46, 56, 78, 12, 34, 56, 7, 21},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {150, 30, 0, 0, 10, 0, 0, 0, 8, 5, 3, 200, 250},
    {100, 0, 0, 0, 95, 0, 0, 0, 1, 2, 3, 4, 5},
    {0, 5, 0, 0, 51, 30, 0, 0, 1, 2, 3, 4, 5},
    {0, 0, 0, 0, 51, 28, 40, 0, 1, 2, 4, 4, 6},
    {78, 30, 0, 0, 0, 0, 0, 0, 1, 2, 5, 4, 7},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5},
};

/// The line after "... document written to NAME" for the simulated unit's
/// built-in flight.
inline const std::string builtin_flight_summary =
    "40 positions written, 590 empty records left out; first fix 39.776131, -104.835388 (record 0), last fix "
    "39.913475, -104.291275 (record 39); highest 30610 m at 39.878258, -104.430794 (record 29); 48.90 km along "
    "the ground\n";

struct service_fixture : testing::Test {
    temp_dir dir;
    sim_thread sim;
    std::string fw;
    void SetUp() override
    {
        fw = dir.file("fw.hex");
        write_text_file(fw, ":00000001FF\n");
    }
    void start(sim_options o = {})
    {
        o.started = true;
        sim.start(o);
    }
    // The unit with the tricky records at the head of its log, the rest erased.
    void start_with_tricky_records()
    {
        std::string memory(sim_i2c_size, '\xff');
        std::memcpy(&memory[0], tricky_records, sizeof tricky_records);
        write_text_file(dir.file("log.bin"), memory);
        sim_options o;
        o.i2c_file = dir.file("log.bin");
        start(o);
    }
    // The output of the commands: everything after the first prompt.
    std::string run(const std::string& input, const std::string& stop_at = "", int status = 0)
    {
        run_result r = run_torvanel({.args = {sim.port(), fw}, .input = input, .stop_at = stop_at, .timeout_s = 120});
        EXPECT_FALSE(r.timed_out);
        if (stop_at.empty()) {
            EXPECT_EQ(r.status, status) << r.out;
        }
        size_t at = r.out.find(prompt);
        return at == std::string::npos ? r.out : r.out.substr(at + prompt.size());
    }
};

// How many of the frames from `from` on read the I2C memory.
inline size_t memory_reads(const std::vector<std::string>& frames, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i)
        n += frames[i][0] == 'J';
    return n;
}

// The scripted unit reads what the program sends up to the byte `wanted`
// (kept in `received`); false when 20 s pass without a byte or the line ends.
inline bool read_until(const pty_peer& peer, char wanted, std::string* received = nullptr)
{
    char c = 0;
    while (c != wanted) {
        pollfd pf{peer.master, POLLIN, 0};
        if (poll(&pf, 1, 20000) <= 0 || read(peer.master, &c, 1) != 1)
            return false;
        if (received)
            *received += c;
    }
    return true;
}
