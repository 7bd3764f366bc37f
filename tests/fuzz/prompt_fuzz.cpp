// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as what the user types. Left to the end-to-end tests are the
// words that wait for the unit's power-on or its loader (B, C, R, Z), end the
// program (F), never return (M), restart the unit (0) and the slow ones (T,
// +: thousands of frames); I, J, 1 and every other word run here, and the
// file name of each + is read as the export would take it. The words and
// their operands are what is tested, not the exchanges with the unit (the
// replies target's): the port is closed, as after a lost reply, and cannot be
// opened again (the cable is gone), so each command that would reach the
// unit stops before its frame and no input waits for a reply.
#include "console/command_loop.h"
#include "protocol/link.h"

#include <cstdio>
#include <cstring>
#include <string>

static unit_link the_link;
static const settings run;
static const firmware_image image;
static command_memory memory;

// What the commands print goes nowhere, without a system call.
static ssize_t discard(void*, const char*, size_t n)
{
    return static_cast<ssize_t>(n);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cookie_io_functions_t sink{nullptr, discard, nullptr, nullptr};
    if (std::FILE* f = fopencookie(nullptr, "w", sink))
        stdout = f;
    std::strcpy(the_link.port.port_name, "ttyUSB0");
    std::strcpy(the_link.port.port_path, "/dev/null/gone");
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
        dispatch_command(the_link, run, image, memory, word, in);
    }
    std::fclose(in);
    return 0;
}
