// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the user types, with the unit simulated. Left to the
// end-to-end tests are the words that wait for the unit's power-on or its
// loader (B, C, R, Z), end the program (F), never return (M), restart the unit
// (0: until its GPS answers again, + would rightly wait), and the slow ones
// (T, +: thousands of frames); I, J, 1 and every other word run here, and the
// file name of each + is read as the export would take it.
#include "console/command_loop.h"
#include "protocol/link.h"

#include "marlisk_sim.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

static sim_unit unit;
static unit_link the_link;
static const settings run;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    unit.opt.started = true;
    std::string error;
    if (!sim_open(unit, error))
        __builtin_trap();
    std::thread([] { sim_serve(unit); }).detach();
    if (!open_com_port(the_link.port, unit.slave_path.c_str()))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    // Operands for an I or J at the very end, so that every operand read
    // ends in a number and the loop meets the end of input only between words.
    std::string input(reinterpret_cast<const char*>(data), size);
    input += " 0 0";
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    std::string word, name;
    while (std::ftell(in) < static_cast<long>(size) && read_word(in, &word)) {
        if (word.empty() || word.size() > max_word_kept + 1)
            __builtin_trap();
        if (word[0] == '+') {
            // The name is read as + reads it; the export itself is left out.
            if (read_file_name(in, word, &name) &&
                (name.size() > max_word_kept || name.find('\n') != std::string::npos ||
                 (!name.empty() && (name.front() == ' ' || name.back() == ' '))))
                __builtin_trap();
            continue;
        }
        if (std::strchr("BCFMRZT0", word[0]))
            continue;
        dispatch_command(the_link, run, word, in);
    }
    std::fclose(in);
    return 0;
}
