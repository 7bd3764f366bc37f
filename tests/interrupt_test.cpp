// SPDX-License-Identifier: GPL-2.0-or-later
// Ctrl-C typed at the console while bytes flow on the port, through the real
// binary on the simulated unit. On Windows the interrupt's cleanup runs on
// the console's own thread and closes the port under the main thread: these
// are the runs where the main thread could take the closed port for a
// pulled adapter.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string end_record = ":00000001FF\n";

// Ended as interrupted, and after the moment of the Ctrl-C nothing but what
// the unit sent and the end of the last line: no word of a port that failed,
// went or came back, and no notice.
TEST(Interrupt, CtrlCWhileBytesFlowSaysNothingFalse)
{
    temp_dir dir;
    // Code pages 03 to 3F and the version and model: F is still writing when
    // the Ctrl-C comes.
    std::string fw = dir.file("fw.hex");
    write_text_file(fw, hex_records(0x00C0, std::vector<unsigned char>(0x1000 - 0x00C0, 0x5A)) +
                            hex_records(0x1DF8, {1, 0, 6, 0, 0, 0, 9}) + end_record);
    struct row {
        const char* what;
        std::string input;
        std::string then;  // Ctrl-C once the output holds it
        int chatter_ms;
        unsigned baud;
    } rows[] = {
        {"M on a unit that talks", "M\n", "$GPGGA", 20, 0},
        {"F at 9600 baud", "F\n", "Writing code page 05\n*", 0, 9600},
        {"T", "T\n", "writing 128 bytes starting at 0x100...\n", 0, 0},
    };
    // Three times: a main thread that went on after the Ctrl-C would still
    // lose the race to the end of the process in about one run of three.
    for (int run = 0; run < 3; ++run) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + ", run " + std::to_string(run));
            sim_thread unit;
            sim_options o;
            o.started = true;
            o.chatter_ms = r.chatter_ms;
            o.baud = r.baud;
            unit.start(o);
            run_result got = run_torvanel({.args = {unit.port(), fw},
                                           .input = r.input,
                                           .timeout_s = 60,
                                           .console = true,
                                           .keys = {{r.then, "\x03"}},
                                           .piped_input = true});
            EXPECT_FALSE(got.timed_out) << got.out;
            EXPECT_TRUE(ended_by_ctrl_c(got)) << "status " << got.status << ", signal " << got.signal << "\n"
                                              << got.out;
            size_t at = got.out.find(r.then);
            ASSERT_NE(at, std::string::npos) << got.out;
            std::string after = got.out.substr(at + r.then.size());
            // F's failure note, the interrupt's last words, is no false message.
            after = after.substr(0, after.find("Now the unit holds part of the new firmware"));
            for (const char* word : {"Error", "failed", "gone", "back", "("})
                EXPECT_EQ(after.find(word), std::string::npos) << word << " after the Ctrl-C:\n" << got.out;
            // What the cleanup prints reaches the console, the main thread
            // standing still. (A POSIX terminal's echo of ^C stands last there.)
            if (windows_build()) {
                EXPECT_EQ(got.out.back(), '\n') << "the last line is ended\n" << got.out;
            }
        }
    }
}

}  // namespace
