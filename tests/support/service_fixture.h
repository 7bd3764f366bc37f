// SPDX-License-Identifier: GPL-2.0-or-later
// The fixture of the service commands' tests: the real binary on a simulated
// unit served from a thread of the test, with an empty firmware file.
#pragma once

#include "support/e2e.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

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
