// SPDX-License-Identifier: GPL-2.0-or-later
// The replies to J that a unit must not give, one row each: the binary's
// tests on a pseudo-terminal (talkative_unit_test.cpp) and the exchange tests
// in process (exchange_test.cpp) run the same rows.
#pragma once

#include "marlisk_sim.h"

#include <cstddef>

struct doubtful_reply_row {
    const char* what;
    misreply how;
    int nth;  // 0: every reply
    unsigned baud;
    int latency_ms;
    std::size_t frames;  // J frames that reach the unit
};

inline const doubtful_reply_row doubtful_reply_rows[] = {
    {"inside a sentence", misreply::inside, 1, 9600, 0, 2},
    {"inside a sentence, 16 ms adapter", misreply::inside, 1, 9600, 16, 2},
    {"run on, read with it", misreply::run_on, 1, 0, 0, 2},
    {"run on, through a 16 ms adapter", misreply::run_on, 1, 9600, 16, 2},
    {"like a sentence's start", misreply::lookalike_sentence, 1, 9600, 0, 2},
    {"like a packet's start", misreply::lookalike_packet, 1, 9600, 0, 2},
    {"every reply inside a sentence", misreply::inside, 0, 9600, 0, 5},
    {"every reply run on", misreply::run_on, 0, 0, 0, 5},
};
