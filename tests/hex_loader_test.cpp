// SPDX-License-Identifier: GPL-2.0-or-later
#include "image/hex_loader.h"

#include "support/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

// One run of bytes at consecutive addresses: bytes[i] belongs at address + i. A case lists several
// regions when the file leaves gaps between its data.
struct region {
    unsigned address;
    std::vector<unsigned char> bytes;
};

// One row of the table: the text given to the loader and what must come of it. For a refused file
// just the result and the output are compared, so the remaining fields of such a row have no
// effect.
struct load_case {
    const char* what;
    std::string text;
    bool loads;
    // Compared as a whole with what the load prints on standard output, so the order of the
    // messages and their line ends count too. An empty string demands a silent load.
    std::string output;
    int version, model;
    // Numbers of the 64-byte pages that must be marked, and no others may be. Data at 8000 and
    // above marks none, so a file holding just such data has an empty set here.
    std::set<int> pages;
    // Addresses not covered by a region must hold 0 after the load.
    std::vector<region> data;
};

// Gives n bytes counting up from `from`, so that a byte stored at a wrong place shows by its
// value. The cast wraps past 255 to 0: seq(3, 254) gives 254, 255, 0.
std::vector<unsigned char> seq(int n, int from = 0)
{
    std::vector<unsigned char> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<unsigned char>(from + i));
    return v;
}

// The end-of-file record. A file without one is refused, so the rows append it unless its absence,
// or its line end, is what they test.
const std::string eof = ":00000001FF\n";

// Builds the odd variants of a file first, then the table that uses them. The fields of a row are
// positional, in the order load_case declares them, so a new field there has to be added to the
// rows in the same place.
std::vector<load_case> cases()
{
    std::string rec16 = hex_records(0x00C0, seq(32), 16);  // two records in page 3
    std::string crlf;
    // Both arms of the choice must be std::string, hence the one-character string. Only the line
    // feeds change, so this file has to load exactly like its LF form.
    for (char c : rec16 + eof)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string last_no_eol = rec16 + ":00000001FF";
    std::string lower;
    // tolower has defined results only for values an unsigned char can hold (and EOF), hence the
    // inner cast. The colon, decimal digits and line feed pass unchanged, so just the digits A to
    // F differ.
    for (char c : hex_records(0x0100, {0xAB, 0xCD, 0xEF}))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Count, address, type and data add up as 03 + 00 + C0 + 00 + 01 + 02 + 03 = C9, and 100 - C9
    // = 37. The 36 written here is one off, and the message names the sum C9, not 37.
    std::string bad_sum =
        ":0300C000010203"
        "36\n";  // the sum c9 needs the checksum 37
    std::string many_bad, many_listed;
    // The file gets 23 bad lines but only the first 20 get an expected message. The row that uses
    // them adds "and 3 more" and a total of 23, so all these numbers must change together.
    for (int line = 1; line <= 23; ++line) {
        many_bad += "junk\n";
        if (line <= 20)
            many_listed += "f.hex:" + std::to_string(line) + ": record does not begin with ':'\n";
    }
    // Page numbers are address / 64. Sixteen bytes at F8 reach 107 and so touch pages 3 and 4.
    // With the segment record 0100, the base is 0100 << 4 = 1000, so a record at 0010 lands at
    // 1010, in page 64. Eight bytes at 7FFC are all kept, but the four from 8000 on mark no page,
    // which leaves 511.
    return {
        {"16-byte records, CR LF, end record", crlf, true, "", 0, 0, {3}, {{0xC0, seq(32)}}},
        {"last line without its line end", last_no_eol, true, "", 0, 0, {3}, {{0xC0, seq(32)}}},
        {"a record running on into the next page marks both",
         hex_records(0xF8, seq(16)) + eof,
         true,
         "",
         0,
         0,
         {3, 4},
         {{0xF8, seq(16)}}},
        {"255 data bytes in one record",
         hex_records(0x0200, seq(255), 255) + eof,
         true,
         "",
         0,
         0,
         {8, 9, 10, 11},
         {{0x200, seq(255)}}},
        {"lower-case digits", lower + eof, true, "", 0, 0, {4}, {{0x100, {0xAB, 0xCD, 0xEF}}}},
        {"blank lines and trailing blanks, LF ends",
         "\n" + hex_records(0x0100, {1, 2}).insert(15, " \t") + "\n\n" + eof,
         true,
         "",
         0,
         0,
         {4},
         {{0x100, {1, 2}}}},
        {"no start code",
         hex_records(0xC0, {1}) + "0100C0000136\n" + eof,
         false,
         "f.hex:2: record does not begin with ':'\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"a character that is no hex digit",
         ":0100C0000G3E\n" + eof,
         false,
         "f.hex:1: 'G' at column 11 is no hex digit\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"length disagrees with the count",
         ":0200C000013E\n" + eof,
         false,
         "f.hex:1: record has 12 hex digits, its count needs 14\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"the file ends inside a record",
         hex_records(0xC0, {1}) + ":0200C00001",
         false,
         "f.hex:2: the file ends inside this record\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"checksum mismatch",
         bad_sum + eof,
         false,
         "f.hex:1: Error:  incorrect checksum:  Expected: c9, actual: 36\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"at most 20 faults listed, the rest counted",
         many_bad + eof,
         false,
         many_listed + "f.hex: and 3 more\nf.hex: 23 faulty records: file refused\n",
         0,
         0,
         {},
         {}},
        // Nothing after it is read: a line that never ends would never be refused.
        {"a line longer than 1024 characters ends loading",
         hex_records(0xC0, {1}) + std::string(1025, '0') + "\njunk\n",
         false,
         "f.hex:2: the line is longer than 1024 characters\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"a line of 1024 characters is read as a record",
         std::string(1024, '0') + "\n" + eof,
         false,
         "f.hex:1: record does not begin with ':'\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"no end-of-file record",
         hex_records(0xC0, {1}),
         false,
         "f.hex: no end-of-file record, the file may be cut short: file refused\n",
         0,
         0,
         {},
         {}},
        {"empty file",
         "",
         false,
         "f.hex: no end-of-file record, the file may be cut short: file refused\n",
         0,
         0,
         {},
         {}},
        {"extended segment address applied",
         ":020000020100FB\n" + hex_records(0x0010, {7, 8}) + eof,
         true,
         "",
         0,
         0,
         {64},
         {{0x1010, {7, 8}}}},
        {"extended linear address 0 applied",
         ":020000040000FA\n" + hex_records(0x00C0, {9}) + eof,
         true,
         "",
         0,
         0,
         {3},
         {{0xC0, {9}}}},
        {"data above FFFF refused",
         ":020000040001F9\n" + hex_records(0x0000, {9}) + eof,
         false,
         "f.hex:2: data at address 10000 lies above FFFF\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"data running past FFFF refused",
         hex_records(0xFFFE, {1, 2, 3}, 3) + eof,
         false,
         "f.hex:1: data at address 10000 lies above FFFF\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"data ending at FFFF kept",
         hex_records(0xFFFE, {1, 2}) + eof,
         true,
         "f.hex:1: warning: data at 8000 and above is not sent to the unit\n",
         0,
         0,
         {},
         {{0xFFFE, {1, 2}}}},
        {"data ending at 7FFF: marked, no warning",
         hex_records(0x7FF8, seq(8)) + eof,
         true,
         "",
         0,
         0,
         {511},
         {{0x7FF8, seq(8)}}},
        {"an 02 record with one data byte refused",
         ":0100000201FC\n" + eof,
         false,
         "f.hex:1: address record of type 02 carries 1 data bytes, not 2\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"an 04 record with no data byte refused",
         ":00000004FC\n" + eof,
         false,
         "f.hex:1: address record of type 04 carries 0 data bytes, not 2\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"data at 8000 and above: kept, not marked, one warning",
         hex_records(0x7FFC, seq(8)) + hex_records(0x9000, {5}) + eof,
         true,
         "f.hex:1: warning: data at 8000 and above is not sent to the unit\n",
         0,
         0,
         {511},
         {{0x7FFC, seq(8)}, {0x9000, {5}}}},
        {"version record",
         hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 9}) + eof,
         true,
         "",
         105,
         9,
         {119},
         {{0x1DF8, {1, 0, 5, 0, 0, 0, 9}}}},
        {"short version record: missing bytes are 0",
         hex_records(0x1DF8, {2, 0, 7, 0, 1}) + eof,
         true,
         "",
         207,
         100,
         {119},
         {{0x1DF8, {2, 0, 7, 0, 1}}}},
        // Version and model come from the image, whichever record gave 1DF8.
        {"a record through 1DF8 gives the version",
         hex_records(0x1DF0, seq(16, 1)) + eof,
         true,
         "",
         911,
         1315,
         {119},
         {{0x1DF0, seq(16, 1)}}},
        {"version and model from two records",
         hex_records(0x1DF8, {2, 0, 3}) + hex_records(0x1DFC, {0, 0, 8}) + eof,
         true,
         "",
         203,
         8,
         {119},
         {{0x1DF8, {2, 0, 3, 0, 0, 0, 8}}}},
        {"a record that ends at 1DF7 gives none",
         hex_records(0x1DE8, seq(16, 1)) + eof,
         true,
         "",
         0,
         0,
         {119},
         {{0x1DE8, seq(16, 1)}}},
        {"a later record overwrites, data after the end record kept",
         hex_records(0xC0, {1, 2}) + eof + hex_records(0xC1, {9}),
         true,
         "",
         0,
         0,
         {3},
         {{0xC0, {1, 9}}}},
        {"count 0 marks its page", ":00014000BF\n" + eof, true, "", 0, 0, {5}, {}},
        {"0xFF where a record begins ends loading",
         hex_records(0xC0, {4}) + eof + "\xff\xff\xff",
         true,
         "",
         0,
         0,
         {3},
         {{0xC0, {4}}}},
        // What real tools write after the end-of-file record.
        {"a DOS end-of-file mark on a line of its own",
         hex_records(0xC0, {4}) + ":00000001FF\r\n\x1a",
         true,
         "f.hex:3: warning: 1 line after the end-of-file record is no record; ignored\n",
         0,
         0,
         {3},
         {{0xC0, {4}}}},
        {"a DOS end-of-file mark closing the last line",
         hex_records(0xC0, {4}) + ":00000001FF\x1a",
         true,
         "",
         0,
         0,
         {3},
         {{0xC0, {4}}}},
        {"blank lines and a trailer of text after the end record, a record among them",
         hex_records(0xC0, {4}) + eof + "\n\r\nCreated by a linker\n" + hex_records(0xC1, {5}) + "\n  \nend\n\x1a\n",
         true,
         "f.hex:5: warning: 3 lines after the end-of-file record are no records; ignored\n",
         0,
         0,
         {3},
         {{0xC0, {4, 5}}}},
        {"a faulty record after the end record is still refused",
         hex_records(0xC0, {4}) + eof + "text\n:0100C1000538\n",
         false,
         "f.hex:4: Error:  incorrect checksum:  Expected: c7, actual: 38\nf.hex:3: warning: 1 line after the "
         "end-of-file record is no record; ignored\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"text before the end record is a fault",
         hex_records(0xC0, {4}) + "Created by a linker\n" + eof,
         false,
         "f.hex:2: record does not begin with ':'\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
        {"a ^Z inside a record is no digit",
         ":0100C000\x1a"
         "043B\n" +
             eof,
         false,
         "f.hex:1: byte 0x1a at column 10 is no hex digit\nf.hex: 1 faulty record: file refused\n",
         0,
         0,
         {},
         {}},
    };
}

// Runs the rows through one image object, in table order. That makes leftovers of an earlier file
// visible: a stale byte, page mark or version would fail the next accepted row.
TEST(HexLoader, Table)
{
    firmware_image loaded;  // one for every case: each load clears what the last one left
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        // The capture closes before the first check, so that it holds the loader's messages alone
        // and a failure report still reaches the terminal.
        testing::internal::CaptureStdout();
        // The name given here is the prefix of the messages in the table, so it must stay "f.hex".
        // The length goes along with the pointer, which lets a row hold any byte, such as FF or
        // 1A.
        bool ok = load_hex_text(loaded, "f.hex", c.text.data(), c.text.size());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.loads);
        EXPECT_EQ(out, c.output);
        if (!c.loads)
            continue;
        // The rows expect the version as the byte at 1DF8 times 100 plus the byte at 1DFA, and the
        // model likewise from 1DFC and 1DFE. With seq(16, 1) at 1DF0 these bytes are 9, 11, 13 and
        // 15, giving 911 and 1315; the bytes between them do not count.
        EXPECT_EQ(loaded.new_version, c.version);
        EXPECT_EQ(loaded.new_model, c.model);
        std::set<int> pages;
        for (int p = 0; p < page_count; ++p)
            if (loaded.page_used[p])
                pages.insert(p);
        // Comparing whole sets catches a page marked without cause as well as one left out.
        EXPECT_EQ(pages, c.pages);
        std::map<unsigned, unsigned> expected;
        // Spreads the regions into one map from address to byte. Where two regions of a row
        // overlapped, the later one would win, as a later record does in the file.
        for (const auto& r : c.data)
            for (size_t i = 0; i < r.bytes.size(); ++i)
                expected[r.address + static_cast<unsigned>(i)] = r.bytes[i];
        // Goes through all 65536 entries and not just the listed ones, so that a byte put at a
        // wrong address is found. It stops at the first difference, to report one line for a
        // shifted image and not thousands.
        for (unsigned a = 0; a < 65536; ++a) {
            unsigned want = expected.count(a) ? expected[a] : 0;
            if (loaded.hex_image[a] != want) {
                ADD_FAILURE() << "entry " << std::hex << a << " is " << loaded.hex_image[a] << ", expected " << want;
                break;
            }
        }
    }
}

// Every cut of a valid file that loses part of a record is refused, and none
// crashes; cuts that lose only the last line end still load in full.
TEST(HexLoader, EveryTruncationRefused)
{
    // Mixes an address record with a CR LF end, three data records (40 bytes in blocks of 16) and
    // a version record, so that cuts fall inside different kinds of record as well as between
    // them.
    std::string full =
        ":020000040000FA\r\n" + hex_records(0xC0, seq(40, 3), 16) + hex_records(0x1DF8, {1, 0, 5, 0, 0, 0, 9}) + eof;
    size_t complete = full.size() - 1;  // without the final line feed
    firmware_image loaded;
    testing::internal::CaptureStdout();
    // The cut lengths run from 0 to one less than the full size, so exactly one of them, the cut
    // before the final line feed, must load. A cut between two records leaves whole lines but no
    // end-of-file record, and is refused for that.
    for (size_t n = 0; n < full.size(); ++n) {
        bool ok = load_hex_text(loaded, "cut.hex", full.data(), n);
        EXPECT_EQ(ok, n >= complete) << "cut at " << n;
    }
    testing::internal::GetCapturedStdout();
}

// Files written by srec_cat from random images load to exactly the bytes that
// srec_cat reads back out of them.
TEST(HexLoader, MatchesSrecord)
{
    temp_dir dir;
    firmware_image loaded;
    // The fixed seed gives the same images and holes on every run, so a failure repeats.
    std::mt19937 rng(20261222);
    struct variant {
        int block;
        int address_length;  // 2: plain, 3: with an 02 record, 4: with an 04 record
    };
    // The blocks reach up to 255, the largest count that one byte can state, and 255 is tried with
    // each of the three address forms.
    for (variant v :
         {variant{16, 2}, variant{32, 3}, variant{64, 4}, variant{255, 2}, variant{255, 3}, variant{255, 4}}) {
        SCOPED_TRACE("block " + std::to_string(v.block) + " address length " + std::to_string(v.address_length));
        // The image ends at 7FFF, the last address that can mark a page.
        std::vector<unsigned char> image(0x8000);
        for (auto& b : image)
            b = static_cast<unsigned char>(rng());
        std::string bin = dir.file("image.bin"), hex = dir.file("image.hex"), back = dir.file("back.bin");
        // Random content includes 00, 0A and 0D, so the two text file helpers have to carry bytes
        // through unchanged for this test to hold.
        write_text_file(bin, std::string(image.begin(), image.end()));
        // Holes: a few random ranges left out of the file.
        std::string excludes;
        for (int i = 0; i < 6; ++i) {
            // The end of a hole is exclusive and cut off at the image's end: from 32700 with
            // length 200 would give 32900, and becomes 32768. Holes may overlap.
            unsigned from = rng() % 0x8000, len = 1 + rng() % 700;
            excludes += " -exclude " + std::to_string(from) + " " + std::to_string(std::min(from + len, 0x8000u));
        }
        std::string cmd = "srec_cat '" + bin + "' -binary" + excludes + " -o '" + hex +
                          "' -intel --address-length=" + std::to_string(v.address_length) +
                          " -obs=" + std::to_string(v.block);
        // Also fails when srec_cat is not installed, since the shell then returns a nonzero
        // status. The assertion ends the test there, before a missing file is read.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_EQ(std::system(("srec_cat '" + hex + "' -intel -o '" + back + "' -binary").c_str()), 0);
        std::string text = read_text_file(hex);
        std::string expected = read_text_file(back);
        testing::internal::CaptureStdout();
        bool ok = load_hex_text(loaded, "image.hex", text.data(), text.size());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        // The binary stops at the last byte the file gives. Padding with 0 up to 65536 makes the
        // comparison cover the upper half too, where the loader must have left zeros.
        expected.resize(65536, '\0');
        // The cast on the expected side matters where char is signed: a byte AB would otherwise
        // turn negative and differ from the entry's 171. ASSERT ends the test at the first wrong
        // address.
        for (size_t a = 0; a < 65536; ++a)
            ASSERT_EQ(loaded.hex_image[a], static_cast<unsigned char>(expected[a])) << "address " << a;
    }
}

}  // namespace

namespace {

// A few hundred random images written by srec_cat with random record lengths,
// 02 or 04 records with a zero upper part and the records in random order:
// each loads to exactly the image srec_cat reads from the same file.
// TORVANEL_DIFF_SEED replays a run.
TEST(HexLoader, DifferentialAgainstSrecord)
{
    const char* env = std::getenv("TORVANEL_DIFF_SEED");
    // The variable is read as a decimal number; text that does not begin with one gives seed 0.
    unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1222u;
    std::mt19937 rng(seed);
    temp_dir dir;
    firmware_image loaded;
    std::string plain = dir.file("plain.hex"), out = dir.file("out.hex"), back = dir.file("back.bin");
    for (int run = 0; run < 300; ++run) {
        // One generator serves all 300 images, so an image depends on those before it. A replay
        // therefore starts from image 0 with the same seed and reaches the failing one in turn.
        SCOPED_TRACE("TORVANEL_DIFF_SEED=" + std::to_string(seed) + ", image " + std::to_string(run));
        std::vector<int> image(0x8000, -1);  // -1: the file gives no byte
        int ranges = 1 + static_cast<int>(rng() % 8);
        for (int r = 0; r < ranges; ++r) {
            // Each range has at least one byte and is cut at 8000, so the file holds at least one
            // data record. Ranges may overlap; the later one then overwrites.
            unsigned from = rng() % 0x8000, len = 1 + rng() % 900;
            for (unsigned a = from; a < std::min(from + len, 0x8000u); ++a)
                image[a] = static_cast<int>(rng() % 256);
        }
        std::string text;
        std::set<int> pages;
        // Joins neighbouring given bytes into runs. The loop header does not advance a: the gap
        // branch steps over one address, and the inner loop stops at the first address after the
        // run.
        for (unsigned a = 0; a < 0x8000;) {
            if (image[a] < 0) {
                ++a;
                continue;
            }
            std::vector<unsigned char> bytes;
            unsigned from = a;
            for (; a < 0x8000 && image[a] >= 0; ++a) {
                bytes.push_back(static_cast<unsigned char>(image[a]));
                // The expected page marks come from the random image itself, since the binary
                // srec_cat writes back cannot tell a given 0 from a gap.
                pages.insert(static_cast<int>(a / 64));
            }
            text += hex_records(from, bytes);
        }
        write_text_file(plain, text + ":00000001FF\n");
        int block = 1 + static_cast<int>(rng() % 255);
        int address_length = 2 + static_cast<int>(rng() % 3);
        std::string cmd = "srec_cat '" + plain + "' -intel -o '" + out +
                          "' -intel --address-length=" + std::to_string(address_length) +
                          " -obs=" + std::to_string(block);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_EQ(std::system(("srec_cat '" + out + "' -intel -o '" + back + "' -binary").c_str()), 0);

        // Shuffle the data records; an address record, all zero, stays first.
        std::vector<std::string> lines;
        // getline drops the line feeds, so the joined text below puts one back after each line.
        std::istringstream in(read_text_file(out));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        // In a record line the colon, two count digits and four address digits come before the
        // type, which is why it stands at position 7. Type 00 means the file starts with data;
        // otherwise the first line is the address record and is left out of the shuffle.
        size_t first = lines[0].substr(7, 2) == "00" ? 0 : 1;
        // The end-of-file record stays last too. The data records do not overlap, so their order
        // must make no difference to the image.
        std::shuffle(lines.begin() + static_cast<long>(first), lines.end() - 1, rng);
        std::string shuffled;
        for (const auto& l : lines)
            shuffled += l + "\n";

        testing::internal::CaptureStdout();
        bool ok = load_hex_text(loaded, "out.hex", shuffled.data(), shuffled.size());
        std::string msg = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << msg;
        // This was read from the file before the shuffle, so a loader that depended on ascending
        // addresses would differ from it.
        std::string expected = read_text_file(back);
        expected.resize(65536, '\0');
        for (size_t a = 0; a < 65536; ++a)
            ASSERT_EQ(loaded.hex_image[a], static_cast<unsigned char>(expected[a])) << "address " << a;
        // Both sides are reduced to yes or no, so any nonzero mark counts. With up to 255 bytes in
        // a record, one record can span several pages, and each page it gives a byte to must be
        // marked.
        for (int p = 0; p < page_count; ++p)
            ASSERT_EQ(loaded.page_used[p] != 0, pages.count(p) != 0) << "page " << p;
    }
}

}  // namespace
