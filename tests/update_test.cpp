// SPDX-License-Identifier: GPL-2.0-or-later
// The device check and the update, through the real binary on the simulated unit.
#include "support/e2e.h"

#include "image/hex_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

// An Intel HEX end-of-file record: no data bytes, address 0000, type 01, and checksum FF, which
// brings the sum of the bytes to zero modulo 256. firmware() puts it last, behind the records that
// hold data.
const std::string end_record = ":00000001FF\n";

// Lays out a version and a model as a file carries them: hundreds, 0, remainder, 0 for the
// version, then the same for the model without the closing 0. Version 250 with model 9 gives 2, 0,
// 50, 0, 0, 0, 9. Placed at 0x1DF8, the seven bytes end at 0x1DFE and so stay inside page 119.
std::vector<unsigned char> version_bytes(int version, int model)
{
    return {static_cast<unsigned char>(version / 100), 0, static_cast<unsigned char>(version % 100), 0,
            static_cast<unsigned char>(model / 100),   0, static_cast<unsigned char>(model % 100)};
}

// The output after the start-up messages: from the first prompt on.
std::string after_startup(const std::string& out)
{
    // Without a prompt the whole output comes back, so that the comparison that then fails shows
    // what the program printed instead.
    size_t at = out.find(prompt);
    return at == std::string::npos ? out : out.substr(at);
}

// Gives each test an empty directory and a simulator that is not yet running. A test sets its
// options and calls sim.start() before it asks for sim.port(). The tests that walk a table leave
// sim alone and make a sim_thread for each row.
struct update_fixture : testing::Test {
    temp_dir dir;
    sim_thread sim;
    // Writes a HEX file that holds `more`, then the version bytes, then the end record, and
    // returns its path. The name is the same on each call, so a second call in one test replaces
    // the first file; a row must run the program before the next row builds its own.
    std::string firmware(int version, int model, const std::string& more = "")
    {
        std::string path = dir.file("fw.hex");
        write_text_file(path, more + hex_records(0x1DF8, version_bytes(version, model)) + end_record);
        return path;
    }
    // Ties the power-on step to the fixture's own simulator, so it suits only tests that started
    // `sim`. Tests with a local unit call run_torvanel themselves and pass that unit.
    run_result run(const std::vector<std::string>& args, const std::string& input)
    {
        return run_torvanel({.args = args, .input = input, .power_on_prompt = &sim.unit, .timeout_s = 60});
    }
};

// What B prints from the prompt up to the point where the unit's answers begin to matter. The
// expected texts append the outcome to it.
const std::string check_start =
    "Torvanel> \n--> Good, now apply power to the Marlisk\n"
    "\nGPS power detected.\nWaiting for GPS to respond, this could take 5-10 seconds..."
    "\nGetting model and firmware version...";

// Ends right after the model, with no newline of its own. A model that has a name brings one in
// its text, as m9 does, while the nameless 12 does not, which is why its expected output has one
// blank line fewer.
std::string current(int version, const std::string& model)
{
    return "\n\n--> CURRENT FIRMWARE VERSION " + std::to_string(version) + "\n--> CURRENT HARDWARE MODEL " + model;
}

// Runs B once for each row and compares the complete output, the exit status and the number of V
// and M queries. The rows pin down the order of the decisions: models are compared before
// versions, so a unit of model 11 and version 99 gets only the model error. They also pin the
// compatibility edge: on a unit of version 99, file version 100 is accepted and 101 is refused.
TEST_F(update_fixture, DeviceCheckDecisions)
{
    const std::string m9 = "9 (2-meter amplified adf7012)\n";
    const std::string go_on = "Enter 'F' if you really want to update\n";
    // Refusals exit with status 1. An equal or older version is no refusal: it brings a warning,
    // returns to the prompt and leaves status 0.
    struct row {
        const char* what;
        int file_version, file_model, unit_version, unit_model;
        // Null keeps the simulator's own reply. The model is the hexadecimal digit at index 5, so
        // "MODELA" and "MODELa" both mean 10, "MODEL" with its five characters is too short, and
        // "MODEL,9" fails because index 5 holds the comma.
        const char* model_reply;
        // Follows check_start in the expected output. Where the model reply is refused, the
        // version line has already been printed but the model line has not, so those rows take
        // current() with an empty model and cut the model label off its end.
        std::string tail;
        int status;
        const char* version_reply = nullptr;
        size_t version_asks = 1, model_asks = 1;  // a reply that carries no value is asked for five times
    } rows[] = {
        {"models differ", 105, 9, 105, 8, nullptr,
         current(105, "8 (2-meter non amplified adf7012)\n") + "\nERROR:  MODELS DO NOT MATCH!\nExiting program\n", 1},
        {"models differ and incompatible: the model alone", 101, 9, 99, 11, nullptr,
         current(99, "11 (70-centimeter amplified adf7012)\n") + "\nERROR:  MODELS DO NOT MATCH!\nExiting program\n",
         1},
        {"incompatible", 101, 9, 99, 9, nullptr,
         current(99, m9) + "\nIncompatible firmware: You can't load version 101 on top of version 99\n", 1},
        {"equal", 105, 9, 105, 9, nullptr,
         current(105, m9) + "\nWARNING:  VERSIONS ARE THE SAME !!!!!\n" + go_on + prompt + "\n", 0},
        {"older", 101, 9, 120, 9, nullptr,
         current(120, m9) + "\nWARNING:  New firmware is older than current firmware !!!\n" + go_on + prompt + "\n", 0},
        {"newer", 250, 9, 100, 9, nullptr,
         current(100, m9) + "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n", 0},
        {"file 100 on a unit of 99", 100, 9, 99, 9, nullptr,
         current(99, m9) + "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n", 0},
        {"a model without a name", 106, 12, 105, 12, nullptr,
         current(105, "12") + "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n", 0},
        {"model digit A", 106, 10, 105, 0, "MODELA",
         current(105, "10 (70-centimeter non amplified adf7012)\n") +
             "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n",
         0},
        {"model 1", 106, 1, 105, 1, nullptr,
         current(105, "1 (70-centimeter amplified cc1050)\n") +
             "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n",
         0},
        {"a model reply of five characters ends before the model digit", 106, 9, 105, 9, "MODEL",
         current(105, "").substr(0, current(105, "").size() - std::strlen("--> CURRENT HARDWARE MODEL ")) +
             "\nERROR:  the unit's model reply \"MODEL\" is too short to hold a model\nExiting program\n",
         1, nullptr, 1, 5},
        {"a model reply too short to hold a model", 106, 9, 105, 9, "MOD",
         current(105, "").substr(0, current(105, "").size() - std::strlen("--> CURRENT HARDWARE MODEL ")) +
             "\nERROR:  the unit's model reply \"MOD\" is too short to hold a model\nExiting program\n",
         1, nullptr, 1, 5},
        {"a model reply without a hexadecimal digit at index 5", 106, 9, 105, 9, "MODELZ",
         current(105, "").substr(0, current(105, "").size() - std::strlen("--> CURRENT HARDWARE MODEL ")) +
             "\nERROR:  the unit's model reply \"MODELZ\" holds no model digit at index 5\nExiting program\n",
         1, nullptr, 1, 5},
        {"a lower-case model digit is its value", 106, 10, 105, 0, "MODELa",
         current(105, "10 (70-centimeter non amplified adf7012)\n") +
             "\nEverything looks OK: Enter 'F' to update the firmware\n\n" + prompt + "\n",
         0},
        {"a version reply that begins with no digit", 106, 9, 105, 9, nullptr,
         "\nERROR:  the unit's version reply \" 105\" begins with no decimal digit\nExiting program\n", 1, " 105", 5,
         0},
        // A line ended by LF CR with no CR LF in it is the unit's own, commas
        // and all: quoted when refused, not blamed on GPS sentences.
        {"a version reply that holds a comma", 106, 9, 105, 9, nullptr,
         "\nERROR:  the unit's version reply \",105\" begins with no decimal digit\nExiting program\n", 1, ",105", 5,
         0},
        {"a version reply with more than its number", 106, 9, 105, 9, nullptr,
         "\nERROR:  the unit's version reply \"105,b\" is no decimal number\nExiting program\n", 1, "105,b", 5, 0},
        {"a model reply that holds a comma", 106, 9, 105, 9, "MODEL,9",
         current(105, "").substr(0, current(105, "").size() - std::strlen("--> CURRENT HARDWARE MODEL ")) +
             "\nERROR:  the unit's model reply \"MODEL,9\" holds no model digit at index 5\nExiting program\n",
         1, nullptr, 1, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new unit for each row keeps the recorded frames of one row out of the counts of the
        // next.
        sim_thread unit;
        sim_options o;
        o.version = r.unit_version;
        o.model = r.unit_model;
        o.gps_delay_ms = 50;
        // The flag and the text are set together; with a null pointer both keep their defaults and
        // o.model decides the answer. The rows that reply with a digit A set unit_model to 0, so a
        // 10 in the output can only come from the reply text.
        if (r.model_reply) {
            o.has_model_reply = true;
            o.model_reply = r.model_reply;
        }
        if (r.version_reply) {
            o.has_version_reply = true;
            o.version_reply = r.version_reply;
        }
        unit.start(o);
        // The input ends after B, so even a row that is told to enter 'F' never starts an update;
        // the run closes at the prompt that meets the end of input.
        run_result got = run_torvanel({.args = {unit.port(), firmware(r.file_version, r.file_model)},
                                       .input = "B",
                                       .power_on_prompt = &unit.unit,
                                       .timeout_s = 30});
        EXPECT_EQ(after_startup(got.out), check_start + r.tail);
        EXPECT_EQ(got.status, r.status);
        // The simulator is stopped before its frames are read, so the list is complete and no
        // longer changes.
        unit.stop();
        std::vector<std::string> frames = unit.frames();
        // Each answer is taken from two readings that agree.
        EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), "V")), 2 * r.version_asks);
        // With the default of one ask this expects two M frames; a reply refused five times gives
        // ten. Rows that fail on the version have model_asks 0, since the check must stop before
        // it asks for the model.
        EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), "M")), 2 * r.model_asks);
    }
}

TEST_F(update_fixture, StatusLoopAsksAgainUntilOK)
{
    sim_options o;
    o.gps_delay_ms = 50;
    // Three queries are refused and the fourth gets OK, which makes the four "?" frames expected
    // below. Only then may V and M follow, twice each.
    o.not_ok_queries = 3;
    sim.start(o);
    run_result got = run({sim.port(), firmware(106, 9)}, "B");
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find("Everything looks OK"), std::string::npos) << got.out;
    sim.stop();
    // The first reply shares its line with the tail of the GPS sentence that was
    // on the wire when the query went out.
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"?", "?", "?", "?", "V", "V", "M", "M"}));
}

TEST_F(update_fixture, StatusLoopEndsWhenTheUnitHangsUp)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    sim_options o;
    o.gps_delay_ms = 50;
    // Far more refusals than the five frames allowed before the hang-up, so the loop cannot end
    // through an OK and must notice that the port is gone.
    o.not_ok_queries = 1000;
    o.hangup_after = 5;
    sim.start(o);
    // The x after B shows that the program still takes commands once the port is closed. It is
    // answered as an unknown command, and the exit status still reports the failed B.
    run_result got = run({sim.port(), firmware(106, 9)}, "B x");
    EXPECT_EQ(after_startup(got.out), check_start + "\nError: reading the unit's status reply from " +
                                          sim.unit.slave_path + " failed; the port is closed\n" + prompt +
                                          no_command_line("x") + prompt + "\n");
    EXPECT_EQ(got.status, 1) << "the end of input tells of the failed B";
}

TEST_F(update_fixture, LoaderRequestAcknowledgedOnTheThirdTry)
{
    sim_options o;
    // As long as the 60 seconds that run() allows, so a C that waited for the GPS would time out.
    // C has to succeed through the loader alone, and the frames below indeed hold no "?".
    o.gps_delay_ms = 60000;
    // Each pair names a frame letter and which occurrence of it is refused. The first two B
    // requests fail here and the third is acknowledged.
    o.naks = {{'B', 1}, {'B', 2}};
    sim.start(o);
    run_result got = run({sim.port(), firmware(106, 9)}, "C");
    EXPECT_EQ(after_startup(got.out),
              prompt +
                  "\nGood, now apply power to the Marlisk\n\nGPS power detected, continuing.....\n\n"
                  "--> Now, enter 'F' to update the image.\n\n" +
                  prompt + "\n");
    sim.stop();
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"B", "B", "B"}));
}

// Code pages 3 and 4; page 112 just past the code pages, the version page 119,
// EEPROM page 264 and page 268 just past the EEPROM pages: only code pages are
// written and read back, and EEPROM pages are written with -ee alone.
TEST_F(update_fixture, SmallImageExactFramesAndOutput)
{
    // Page 4 gets only 40 of its 64 bytes so that the padding is tested, and the three pages
    // differ in content so that a mixed-up page shows in the frames.
    std::vector<unsigned char> p3(64), p4(40), p264(64);
    for (int i = 0; i < 64; ++i)
        p3[i] = static_cast<unsigned char>(0x90 + i);
    for (int i = 0; i < 40; ++i)
        p4[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 64; ++i)
        p264[i] = static_cast<unsigned char>(0xE0 - i);
    // A page number is the address divided by 64: 0xC0 is page 3 and 0x100 is page 4. The program
    // prints pages in hexadecimal, so pages 112, 119, 264 and 268 appear below as 70, 77, 108 and
    // 10c.
    std::string fw = firmware(106, 9,
                              hex_records(0xC0, p3) + hex_records(0x100, p4) + hex_records(112 * 64, {7, 7}) +
                                  hex_records(264 * 64, p264) + hex_records(268 * 64, {9}));
    std::vector<unsigned char> page4 = p4;
    page4.resize(64, 0);  // what the file leaves unfilled is sent as 0
    // A checksum also covers the two address bytes in front of the data, so each sum starts from
    // them. A code page's address is its number times 32, giving 0x60 and 0x80 with a second byte
    // of 0; EEPROM page 264 is addressed as 0.
    unsigned s3 = 0x60, s4 = 0x80, s264 = 0x00;
    for (unsigned char c : p3)
        s3 += c;
    for (unsigned char c : page4)
        s4 += c;
    for (unsigned char c : p264)
        s264 += c;
    // The cast keeps the low eight bits of the sum. Page 3 adds up to 0x2C40 with its address, so
    // its frame ends in 40; page 4 gives 0x38C and ends in 8C. An R frame has no data, so its
    // checksum equals the address sum, as in "R 600060".
    std::string w3 = "W 6000" + hex_of(p3) + hex_of({static_cast<unsigned char>(s3)});
    std::string w4 = "W 8000" + hex_of(page4) + hex_of({static_cast<unsigned char>(s4)});
    std::string x264 = "X 0000" + hex_of(p264) + hex_of({static_cast<unsigned char>(s264)});
    const std::string verified =
        "\nDone programming -- now verifying....\n+---> Verifying page 03\n+---> Verifying page 04\n"
        "\nUpdate complete\nMake sure to power cycle the board.\n";
    struct row {
        const char* what;
        std::vector<std::string> switches;
        std::string out;
        std::vector<std::string> frames;
        // Counts EEPROM pages as well as code pages, hence 3 with -ee, while the count of verified
        // pages in the same line stays at 2.
        std::string written;  // pages, as F's closing line counts them
    } rows[] = {
        {"without -ee",
         {},
         "*---> Writing code page 03\n*---> Writing code page 04\n*Skipping page 70\n*Skipping page 77\n"
         "*Skipping page 108\n*Skipping page 10c\n" +
             verified,
         {"B", w3, w4, "R 600060", "R 800080"},
         "2"},
        {"with -ee",
         {"-ee"},
         "*---> Writing code page 03\n*---> Writing code page 04\n*Skipping page 70\n*Skipping page 77\n"
         "*---> Writing eeprom page 108\n*Skipping page 10c\n" +
             verified,
         {"B", w3, w4, x264, "R 600060", "R 800080"},
         "3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        // The unit is already powered with its loader ready, so F works without a B or C before it
        // and the run needs no power-on step. F still opens with its own loader request, the
        // leading "B" frame.
        o.started = true;
        unit.start(o);
        std::vector<std::string> args{unit.port(), fw};
        args.insert(args.end(), r.switches.begin(), r.switches.end());
        run_result got = run_torvanel({.args = args, .input = "F", .timeout_s = 60});
        // After the closing lines, one line counts the pages and gives the time.
        std::string out = after_startup(got.out);
        // The match refers to positions inside `out`, so that string must outlive it and stay
        // unchanged until the last use of `closing`.
        std::smatch closing;
        // The time varies from run to run, so this line is matched by pattern and the rest
        // exactly. A mismatch has to end the test here, because the checks below use the match.
        ASSERT_TRUE(std::regex_search(out, closing,
                                      std::regex("F: (\\d+) pages written, 2 code pages verified, in "
                                                 "\\d+\\.\\d\\d s\n$")))
            << out;
        EXPECT_EQ(closing[1], r.written);
        // The position of the closing line is the length of everything before it, so nothing can
        // slip in between the verify text and that line.
        EXPECT_EQ(out.substr(0, static_cast<size_t>(closing.position(0))), prompt + r.out);
        EXPECT_EQ(got.status, 0);
        unit.stop();
        EXPECT_EQ(unit.frames(), r.frames);
    }
}

std::string sample_hex()
{
    return std::string(EXAMPLES_DIR) + "/sample.hex";
}

// The sample image's bytes, by the same reading srec_cat gives them.
std::string sample_image(const temp_dir& dir)
{
    std::string bin = dir.file("sample.bin");
    // Needs srec_cat on the search path. The quotes keep paths that contain spaces in one piece
    // for the shell.
    EXPECT_EQ(std::system(("srec_cat '" + sample_hex() + "' -intel -o '" + bin + "' -binary").c_str()), 0);
    std::string image = read_text_file(bin);
    // Padding to 64 KiB keeps each later lookup in range; the highest is the last byte of page
    // 267, at index 17151. The fill is 0, the value sent for bytes that the file leaves open
    // inside a used page.
    image.resize(65536, '\0');
    return image;
}

TEST_F(update_fixture, FullUpdateWithEepromLeavesTheUnitEqualToTheImage)
{
    sim_options o;
    o.gps_delay_ms = 50;
    sim.start(o);
    // B and F share one run: the device check has to leave the unit in a state from which F can
    // reach the loader.
    run_result got = run({sim.port(), sample_hex(), "-ee"}, "B F");
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find("\nUpdate complete\nMake sure to power cycle the board.\n"), std::string::npos);
    sim.stop();
    std::string image = sample_image(dir);
    std::string text = read_text_file(sample_hex());
    // Loaded only to learn which pages the file uses. The expected bytes come from srec_cat, so an
    // error in the program's own HEX reading cannot hide by appearing on both sides of the
    // comparison.
    firmware_image loaded;
    // Keeps what the loader prints out of the test's own output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(load_hex_text(loaded, "sample.hex", text.data(), text.size()));
    testing::internal::GetCapturedStdout();
    // `memory` must point at the first byte of page `first`, which is why the flash is passed with
    // an offset of 3 * 64 and the EEPROM with none. Byte 0 of EEPROM page 265 is thus memory[64]
    // and is compared with image[16960]. A failed ASSERT leaves only this lambda; the test itself
    // goes on.
    auto expect_pages = [&](const std::uint8_t* memory, int first, int end, const char* what) {
        for (int p = first; p < end; ++p)
            for (int i = 0; i < 64; ++i) {
                // A page that the file does not use must still read 0xFF, so a page written
                // needlessly fails as surely as a wrong byte.
                unsigned char want =
                    loaded.page_used[p] ? static_cast<unsigned char>(image[static_cast<size_t>(p * 64 + i)]) : 0xFF;
                ASSERT_EQ(memory[(p - first) * 64 + i], want) << what << " page " << p << " byte " << i;
            }
    };
    for (int i = 0; i < 3 * 64; ++i)
        ASSERT_EQ(sim.unit.flash[i], 0xFF) << "pages 0 to 2 are never written; byte " << i;
    expect_pages(sim.unit.flash + 3 * 64, 3, 112, "flash");
    // From page 112 on the flash must be untouched, whatever the file holds there.
    for (int i = 112 * 64; i < sim_flash_size; ++i)
        ASSERT_EQ(sim.unit.flash[i], 0xFF) << "flash byte " << i;
    expect_pages(sim.unit.eeprom, 264, 268, "EEPROM");
}

TEST_F(update_fixture, VerifyOnlySendsNoPage)
{
    sim_options o;
    o.started = true;
    // The unit starts out holding the very image that is verified, so -v can succeed without a
    // write.
    o.flash_hex = sample_hex();
    sim.start(o);
    run_result got = run({sim.port(), sample_hex(), "-v"}, "F");
    EXPECT_EQ(got.status, 0) << got.out;
    std::string out = after_startup(got.out);
    // The lines for written and for skipped pages both begin with '*', verify lines with '+', so
    // one search rules out both kinds.
    EXPECT_EQ(out.find('*'), std::string::npos);
    EXPECT_EQ(out.find("Skipping"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the text.
    EXPECT_EQ(out.rfind(prompt + "\nDone programming -- now verifying....\n+---> Verifying page 03\n", 0), 0u) << out;
    sim.stop();
    for (const auto& f : sim.frames())
        EXPECT_TRUE(f == "B" || f[0] == 'R') << f;
}

// Breaks F at a different frame in each row. An undisturbed run with -ee sends six: B, W for pages
// 3 and 4, X for page 264, then R for pages 3 and 4. The expected count is therefore the position
// of the frame that failed, and proves that nothing was sent after it.
TEST_F(update_fixture, FailuresStopTheUpdate)
{
    // 128 bytes from 0xC0 fill code pages 3 and 4 exactly; the other 64 fill EEPROM page 264.
    std::string fw = firmware(106, 9,
                              hex_records(0xC0, std::vector<unsigned char>(128, 0x12)) +
                                  hex_records(264 * 64, std::vector<unsigned char>(64, 0x34)));
    // What the user is told after the error: whether the unit holds part of
    // the new firmware, and then how to finish the update.
    const std::string unchanged = "Nothing was written: the unit is unchanged.\n";
    // Expected from the first W on, even when that W was not acknowledged, since the unit may have
    // stored the page before its answer went wrong.
    const std::string partial =
        "Now the unit holds part of the new firmware and an intact loader (F never writes pages 0 to 2).\n"
        "To finish the update: switch the unit off, run torvanel again with the same file, type C, switch the unit "
        "on, then type F.\n";
    struct row {
        const char* what;
        std::vector<std::pair<char, int>> naks;
        // -1 switches a fault off. Page 4 with index 5 is address 4 * 64 + 5 = 0x105, the one in
        // the expected message. The byte read there is 0xED, the complement of 0x12, and it is
        // printed sign-extended as ffffffed. A hang-up after 3 comes with the third frame, so the
        // W of page 4 gets no answer.
        int corrupt_page, corrupt_index, hangup_after;
        std::string message;
        size_t frames;  // how many reached the unit
        // Passed as the third argument. The -v row replaces it, and then just two frames go out:
        // the loader request and the first read.
        std::string option = "-ee";
    } rows[] = {
        {"no K after the loader request", {{'B', 1}}, -1, -1, -1, "Error: Expcting 'K', got 45: E\n" + unchanged, 1},
        {"no K after a W",
         {{'W', 2}},
         -1,
         -1,
         -1,
         "*---> Writing code page 04\nError: Expcting 'K', got 45: E\n" + partial,
         3},
        {"no K after the first W: the unit may have taken it",
         {{'W', 1}},
         -1,
         -1,
         -1,
         "*---> Writing code page 03\nError: Expcting 'K', got 45: E\n" + partial,
         2},
        {"no K after an X",
         {{'X', 1}},
         -1,
         -1,
         -1,
         "*---> Writing eeprom page 108\nError: Expcting 'K', got 45: E\n" + partial,
         4},
        {"no K after a page reply",
         {{'R', 1}},
         -1,
         -1,
         -1,
         "+---> Verifying page 03\nError: Expcting 'K', got 45: E\n" + partial,
         5},
        {"a corrupt read-back byte",
         {},
         4,
         5,
         -1,
         "+---> Verifying page 04\nerror, address 105 actual ffffffed expected 12\n" + partial,
         6},
        {"-v on a unit that holds other firmware: nothing was written",
         {},
         -1,
         -1,
         -1,
         "+---> Verifying page 03\nerror, address c0 actual ffffffff expected 12\n" + unchanged,
         2,
         "-v"},
        {"the unit hangs up",
         {},
         -1,
         -1,
         3,
         "*---> Writing code page 04\nError: Expcting 'K', got 0: \\x00\n"
         "Error: nothing came from PORT: the port failed or the unit hung up\n" +
             partial,
         3},
    };
    for (const auto& r : rows) {
        // Under wine a hang-up of the terminal leaves ReadFile spinning.
        if (r.hangup_after >= 0 && windows_build())
            continue;
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = true;
        o.naks = r.naks;
        o.corrupt_page = r.corrupt_page;
        o.corrupt_index = r.corrupt_index;
        o.hangup_after = r.hangup_after;
        unit.start(o);
        run_result got = run_torvanel({.args = {unit.port(), fw, r.option}, .input = "F", .timeout_s = 30});
        EXPECT_EQ(got.status, 1);
        const std::string& out = got.out;
        std::string message = r.message;
        // The device path is known only once the unit runs, so the table writes PORT in its place.
        if (size_t at = message.find("PORT"); at != std::string::npos)
            message.replace(at, 4, unit.unit.slave_path);
        // Guards the subtraction below: the sizes are unsigned, and a shorter output would wrap
        // around.
        ASSERT_GE(out.size(), message.size());
        // Only the end is compared, because the error and the advice that follows it must be the
        // last thing the user sees.
        EXPECT_EQ(out.substr(out.size() - message.size()), message);
        EXPECT_EQ(out.find("Update complete"), std::string::npos);
        unit.stop();
        EXPECT_EQ(unit.frames().size(), r.frames);
    }
}

// The unit goes away while the program waits at its prompt: the next frame's
// write fails. It is told, with the system's reason, the command sends
// nothing more and reads nothing, and it counts as failed.
TEST_F(update_fixture, AFailedWriteStopsTheCommand)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    std::string fw = firmware(106, 9, hex_records(0xC0, std::vector<unsigned char>(64, 0x12)));
    const std::string eio = " failed: Input/output error (errno 5); nothing more is sent\n";
    // Each row reaches the port through a different command, so the message has to name the frame
    // that was lost. After the other commands the prompt returns and the status waits for the end
    // of input; a failed F ends the program at once, so its text has no prompt after it.
    struct row {
        const char* what;
        std::string input;
        std::string out;  // after the prompt that the hang-up follows
        int status;
    } rows[] = {
        {"0", "0", "Attempting to restart\nError: writing the restart command 0 to PORT" + eio + prompt + "\n", 1},
        {"1", "1", "Reading text from device\nError: writing the text query T to PORT" + eio + prompt + "\n", 1},
        {"J", "J 10",
         "this is the I2c Test reade Command, cmdstr is J\naddress is 10\nError: writing the J frame for I2C memory "
         "at 10 to PORT" +
             eio + prompt + "\n",
         1},
        {"T", "T",
         "testing I2c Reads and Writes...\nwriting 128 bytes starting at 0x0...\nError: writing the I frame for I2C "
         "memory at 0 to PORT" +
             eio + prompt + "\n",
         1},
        {"R", "R", "\nError: writing the R frame of page 00 to PORT" + eio + prompt + "\n", 1},
        {"F: the loader request", "F",
         "\nError: writing the loader request B to PORT" + eio + "Nothing was written: the unit is unchanged.\n", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        pty_peer peer;
        run_request req{.args = {peer.path, fw}, .timeout_s = 30};
        // The order matters: the peer hangs up when the prompt appears, and only then is the
        // command typed. The command's first write is therefore the one that fails, not a read
        // that was already waiting.
        req.then_at = prompt;
        req.then = [&] { peer.hang_up(); };
        req.then_input = r.input;
        run_result got = run_torvanel(req);
        std::string out = r.out;
        for (size_t at = out.find("PORT"); at != std::string::npos; at = out.find("PORT"))
            out.replace(at, 4, peer.path);
        EXPECT_EQ(after_startup(got.out), prompt + out);
        EXPECT_EQ(got.status, r.status);
    }
}

TEST_F(update_fixture, AFileWithoutCodePagesIsNoUpdate)
{
    sim_options o;
    o.started = true;
    sim.start(o);
    // Data below page 3 and above page 111 only: nothing F would write or verify.
    run_result got = run({sim.port(), firmware(106, 9, hex_records(0x40, {1, 2, 3}))}, "F");
    EXPECT_EQ(after_startup(got.out),
              prompt + "F: the file holds no code page (no data from C0 to 1BFF); nothing sent\n");
    // A file with nothing to update counts as a failure, so a script notices that F did no work.
    EXPECT_EQ(got.status, 1);
    sim.stop();
    // Not even the loader request may go out: the file is judged before the unit is touched.
    EXPECT_TRUE(sim.frames().empty());
}

}  // namespace

namespace {

// A status reply that begins with O but is no OK is asked again. The unit is a
// scripted peer, and the export, whose status loop needs no power-on, runs it:
// its first I2C memory frame ends the script.
TEST_F(update_fixture, StatusLoopWantsOKNotJustO)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    // The program gets no copy of the peer's end, so that the hang-up is one.
    fcntl(peer.master, F_SETFD, FD_CLOEXEC);
    fcntl(peer.slave, F_SETFD, FD_CLOEXEC);
    // Filled by the peer's thread and read by the test only after join(), so it needs no lock.
    std::string received;
    // Plays the unit: the first "?" gets ON, the second OK, and a further one would get no answer.
    // The letter J shows that the status loop is over; the hang-up that follows ends the export,
    // which would otherwise wait for memory data.
    std::thread unit([&] {
        const char* replies[] = {"ON\n\r", "OK\n\r"};
        size_t answered = 0;
        char c;
        while (::read(peer.master, &c, 1) == 1) {
            received += c;
            if (c == 'J')
                break;
            if (c == '?' && answered < 2)
                peer.send(replies[answered++]);
        }
        peer.hang_up();
    });
    run_result got = run_torvanel({.args = {peer.path, firmware(106, 9)}, .input = "+", .timeout_s = 30});
    unit.join();
    EXPECT_FALSE(got.timed_out);
    // One repeat after ON and none after OK. A loop content with the O alone would have sent "?J".
    EXPECT_EQ(received, "??J");
}

// `echo F | torvanel PORT fw.hex | head -20`: the reader of the output goes
// away, and the update still runs to its end; the lost output is a failure.
TEST_F(update_fixture, AClosedOutputPipeDoesNotStopTheUpdate)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX pipes";
    std::vector<unsigned char> p3(64), p4(64);
    for (int i = 0; i < 64; ++i) {
        p3[i] = static_cast<unsigned char>(i * 3);
        p4[i] = static_cast<unsigned char>(255 - i);
    }
    std::string fw = firmware(106, 9, hex_records(0xC0, p3) + hex_records(0x100, p4));
    std::vector<std::string> frames[2];
    // The first pass is the reference with its output read normally, the second loses its reader.
    // Both use the same file and a fresh unit, so the frames must be identical.
    for (int closed = 0; closed < 2; ++closed) {
        sim_thread unit;
        sim_options o;
        o.started = true;
        unit.start(o);
        run_request req{.args = {unit.port(), fw}, .input = "F", .timeout_s = 60};
        req.stdout_to = closed ? "|" : "";
        run_result got = run_torvanel(req);
        // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. A
        // signal of 0 shows that the program survived it and ended by itself.
        EXPECT_EQ(got.signal, 0);
        EXPECT_EQ(got.status, closed ? 1 : 0);
        if (closed) {
            EXPECT_EQ(got.out, "torvanel: writing standard output failed: Broken pipe\n");
        }
        unit.stop();
        frames[closed] = unit.frames();
    }
    // The loader request, two writes and two reads make five. Without this check, two runs that
    // both sent nothing would count as equal.
    EXPECT_GE(frames[0].size(), 5u);
    EXPECT_EQ(frames[1], frames[0]) << "every page written and read back";
}

}  // namespace

namespace {

// Ctrl-C is a way to stop F like any other: once a page frame has gone out,
// the last lines say what the unit holds and how to finish; before it, that
// nothing was written.
TEST_F(update_fixture, CtrlCDuringTheUpdateTellsWhatTheUnitHolds)
{
    // Twenty pages, 3 to 22. At 300 ms for each write the update takes about six seconds, so the
    // signal sent at page 06 arrives well before the end.
    std::string fw = firmware(106, 9, hex_records(0xC0, std::vector<unsigned char>(64 * 20, 0x12)));
    struct row {
        const char* what;
        std::string then;  // Ctrl-C once the output holds it
        std::string note;
        bool loader_silent;  // the loader request goes unanswered
    } rows[] = {
        {"while a page is written", "---> Writing code page 06\n",
         "Now the unit holds part of the new firmware and an intact loader (F never writes pages 0 to 2).\n"
         "To finish the update: switch the unit off, run torvanel again with the same file, type C, switch the "
         "unit on, then type F.\n",
         false},
        {"before the loader answers, after the wait's notice", "waiting for the loader's acknowledgement",
         "Nothing was written: the unit is unchanged.\n", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sim_thread unit;
        sim_options o;
        o.started = !r.loader_silent;  // a unit not powered answers nothing
        o.page_write_ms = 300;
        unit.start(o);
        // The program inherits this setting. One second brings the notice of the silent loader
        // quickly, and the second row waits for that notice before it sends the signal.
        setenv("TORVANEL_STALL_SECONDS", "1", 1);
        // Ctrl-C as the terminal hands it on: SIGINT, once the output holds the step.
        std::atomic<int> pid{0};
        // The output callback can run again while the awaited text is still in the output; the
        // flag limits it to one signal.
        bool sent = false;
        run_result got = run_torvanel(
            {.args = {unit.port(), fw}, .input = "F\n", .timeout_s = 60, .script = [&](int p) { pid = p; }},
            [&](const std::string& out) {
                // The process id is 0 until the script callback has delivered it, and kill() with
                // 0 would signal the test's own process group.
                if (!sent && pid > 0 && out.find(r.then) != std::string::npos) {
                    sent = true;
                    ::kill(pid, SIGINT);
                }
            });
        EXPECT_TRUE(ended_by_ctrl_c(got)) << "status " << got.status << ", signal " << got.signal << "\n" << got.out;
        // Makes sure that the subtraction below cannot wrap when the output is shorter than the
        // note.
        ASSERT_GE(got.out.size(), r.note.size()) << got.out;
        EXPECT_EQ(got.out.substr(got.out.size() - r.note.size()), r.note) << got.out;
    }
    // The variable belongs to the whole test process, so it is removed to give later tests the
    // default wait.
    unsetenv("TORVANEL_STALL_SECONDS");
}

}  // namespace
