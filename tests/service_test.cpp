// SPDX-License-Identifier: GPL-2.0-or-later
// The service commands, through the real binary on the simulated unit.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the real program against a simulated or scripted unit and judges it by what it prints after
// its first prompt, by the frames the unit received and by the files left on disk. A typical test
// starts the simulator, runs a line of commands, then compares text and frames exactly. The
// fixture holds the temporary folder, the simulator and a firmware file for the command line;
// start must come before run, which asks the simulator for its port. Frames pile up over runs in
// one test, so tests with several runs count from where the last one stopped.
struct service_fixture : testing::Test {
    temp_dir dir;
    sim_thread sim;
    std::string fw;
    void SetUp() override
    {
        // The file holds only the Intel HEX end record, so the program gets a well-formed firmware
        // argument that carries no data. Tests of the service commands need the argument, not its
        // contents.
        fw = dir.file("fw.hex");
        write_text_file(fw, ":00000001FF\n");
    }
    // Sets started on the caller's options whatever they held, so a unit begun here is already
    // running. A test that needs the power-on prompt answered, such as DumpThenWriteTheFirstPage,
    // calls sim.start itself instead.
    void start(sim_options o = {})
    {
        o.started = true;
        sim.start(o);
    }
    // The output of the commands: everything after the first prompt.
    std::string run(const std::string& input, const std::string& stop_at = "", int status = 0)
    {
        // With a stop text the program need not end by itself, so its exit status is compared only
        // when stop_at is empty. Status 1 is what a test passes when it expects a command to fail.
        run_result r = run_torvanel({.args = {sim.port(), fw}, .input = input, .stop_at = stop_at, .timeout_s = 120});
        EXPECT_FALSE(r.timed_out);
        if (stop_at.empty()) {
            EXPECT_EQ(r.status, status) << r.out;
        }
        // Without a prompt the whole output comes back, so a comparison that then fails shows what
        // the program did print.
        size_t at = r.out.find(prompt);
        return at == std::string::npos ? r.out : r.out.substr(at + prompt.size());
    }
};

TEST_F(service_fixture, WriteAndReadMemory)
{
    std::string memory(sim_i2c_size, '\0');
    // The block mixes bytes below and above 0x7f on purpose: the J command prints each as a
    // sign-extended int, so 0x80 appears as ffffff80 and 0xff as ffffffff, while 0x7f stays 7f.
    const unsigned char block[] = {0x01, 0x80, 0x7f, 0xff, 0x00, 0x10, 0x20, 0x30};
    std::memcpy(&memory[0x2000], block, 8);
    write_text_file(dir.file("i2c.bin"), memory);
    sim_options o;
    o.i2c_file = dir.file("i2c.bin");
    // At the line's own pace each reply's bytes come one by one: a reply
    // byte left unread is still on its way when the next frame goes out.
    o.baud = 9600;
    start(o);
    // Ten digits and 79 more make 89, far past 32 bits; the refusal quotes only the first 40 of
    // them.
    const std::string digits89 = "1234567890" + std::string(79, '7');
    // 88 zeros and 2a make 90 characters whose value is still 0x2a, so the limit is on significant
    // digits and not on length.
    const std::string zeros90 = std::string(88, '0') + "2a";
    // An input that ends in B is stopped once the loader asks for power, and its status is not
    // compared. The frames are those of this row alone, and an empty list means that nothing may
    // reach the unit. The status is 0 unless a row expects a refused command.
    struct row {
        const char* what;
        std::string input;
        std::string out;
        std::vector<std::string> frames;
        int status = 0;
    } rows[] = {
        {"I with its operands on the same line",
         "I bcde ff",
         "this is the I2c Test Write Command, cmdstr is I\nwriting bcde ff \n" + prompt + "\n",
         {"I bcdeff"}},
        // The frames carry 16 address bits and 8 data bits: more would reach the unit cut.
        {"an I address above FFFF is refused",
         "I 12345 1",
         "this is the I2c Test Write Command, cmdstr is I\nI: the address 12345 is above FFFF, the highest the unit "
         "takes; nothing sent\n" +
             prompt + "\n",
         {},
         1},
        {"an I value above FF is refused",
         "I 10 1ff",
         "this is the I2c Test Write Command, cmdstr is I\nI: the value 1ff is above FF, the highest the unit takes; "
         "nothing sent\n" +
             prompt + "\n",
         {},
         1},
        {"the highest address and value, with leading zeros",
         "I 000ffff 0ff J 0000000001",
         "this is the I2c Test Write Command, cmdstr is I\nwriting ffff ff \n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\naddress is 1\n0 0 0 0 0 0 0 0\n" + prompt + "\n",
         {"I ffffff", "J 0001"}},
        {"J with its address on a later line",
         "Jx\n\n2000",
         "this is the I2c Test reade Command, cmdstr is Jx\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" +
             prompt + "\n",
         {"J 2000"}},
        {"CR LF line ends, as a file written on Windows has them",
         "J 2000\r\n",
         "this is the I2c Test reade Command, cmdstr is J\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" +
             prompt + "\n",
         {"J 2000"}},
        {"J reads back what I wrote",
         "I 10 5a J 10",
         "this is the I2c Test Write Command, cmdstr is I\nwriting 10 5a \n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\naddress is 10\n5a 0 0 0 0 0 0 0\n" + prompt + "\n",
         {"I 00105a", "J 0010"}},
        {"an operand that is no number: consumed, nothing sent",
         "J 0x1g I 12 zz B",
         "this is the I2c Test reade Command, cmdstr is J\nJ: '0x1g' is no hexadecimal number; nothing sent\n" +
             prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: 'zz' is no hexadecimal number; nothing sent\n" +
             prompt,
         {}},
        {"a signed operand is refused",
         "J -1 I +10 5 B",
         "this is the I2c Test reade Command, cmdstr is J\nJ: '-1' is no hexadecimal number; nothing sent\n" + prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: '+10' is no hexadecimal number; nothing sent\n" +
             prompt,
         {}},
        // Cut into pieces, the digits after the 79th ran as a command of their own.
        {"an operand of 89 digits is refused whole",
         "J " + digits89 + "\nI 1 " + digits89,
         "this is the I2c Test reade Command, cmdstr is J\nJ: '" + digits89.substr(0, 40) +
             "...' does not fit in 32 bits; nothing sent\n" + prompt +
             "this is the I2c Test Write Command, cmdstr is I\nI: '" + digits89.substr(0, 40) +
             "...' does not fit in 32 bits; nothing sent\n" + prompt + "\n",
         {},
         1},
        {"nine significant digits do not fit, leading zeros do",
         "J 100000000 J " + zeros90 + " J 0xffffffff",
         "this is the I2c Test reade Command, cmdstr is J\nJ: '100000000' does not fit in 32 bits; nothing sent\n" +
             prompt + "this is the I2c Test reade Command, cmdstr is J\naddress is 2a\n0 0 0 0 0 0 0 0\n" + prompt +
             "this is the I2c Test reade Command, cmdstr is J\nJ: the address ffffffff is above FFFF, the highest the "
             "unit takes; nothing sent\n" +
             prompt + "\n",
         {"J 002a"},
         1},
        {"a command word of 120 characters runs once",
         "J" + std::string(119, 'j') + " 2000",
         "this is the I2c Test reade Command, cmdstr is J" + std::string(119, 'j') +
             "\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" + prompt + "\n",
         {"J 2000"}},
        {"the input ends before the operands",
         "I 10",
         "this is the I2c Test Write Command, cmdstr is I\nI: the input ends before its operand; nothing sent\n" +
             prompt + "\n",
         {},
         1},
    };
    // All rows talk to one simulator, so a value written by one row is there for the next. The row
    // that reads address 10 writes it itself first; a new row must not count on memory that an
    // earlier one changed.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The simulator's list of frames is never cleared between rows; this count marks where the
        // row's own frames begin.
        size_t before = sim.unit.frames.size();
        std::string out = run(r.input, r.input.back() == 'B' ? "now apply power" : "", r.status);
        // B is there to show that the commands before it left the input in step: the bad operand
        // was consumed and B still ran as a command. Its own output is cut off here, so only the
        // text before it is compared.
        if (r.input.back() == 'B')
            out = out.substr(0, out.find("\n--> Good"));
        EXPECT_EQ(out, r.out);
        std::vector<std::string> sent(sim.unit.frames.begin() + static_cast<long>(before), sim.unit.frames.end());
        EXPECT_EQ(sent, r.frames);
    }
}

// Builds the full text of the T command. A bad_address of -1 lies in no block, because the first
// block starts at 0, so the bad line is then left out.
std::string memory_test_output(int bad_address, const std::string& bad_line)
{
    std::string out = "testing I2c Reads and Writes...\n";
    char line[120];
    // 0x4000 bytes in steps of 128 give 128 blocks, each with a write line, a read line and a
    // compare line.
    for (int start = 0; start < 0x4000; start += 128) {
        std::snprintf(line, sizeof line, "writing 128 bytes starting at 0x%x...\nreading 128 bytes start at 0x%x...\n",
                      start, start);
        out += line;
        // The bad line belongs to the one block that holds the address: 0x105 falls in the block
        // from 0x100 to 0x17f. The compare line follows it with its usual wording, even in that
        // block.
        if (bad_address >= start && bad_address < start + 128)
            out += bad_line;
        out += "compare complete, no errors so far\n";
    }
    return out + prompt + "\n";
}

TEST_F(service_fixture, MemoryTest)
{
    start();
    EXPECT_EQ(run("T"), memory_test_output(-1, ""));
    sim.stop();
    int writes = 0, reads = 0;
    for (const auto& f : sim.frames()) {
        writes += f[0] == 'I';
        reads += f[0] == 'J';
    }
    EXPECT_EQ(writes, 16384);
    EXPECT_EQ(reads, 2048);
    for (int a = 0; a < 0x4000; ++a)
        ASSERT_EQ(sim.unit.i2c[a], a & 0xFF) << "the pattern is left in memory; address " << a;
}

TEST_F(service_fixture, MemoryTestReportsTheOneBadByte)
{
    sim_options o;
    // The test pattern is the low byte of the address, so 5 is expected at 0x105. The corrupted
    // read gives 0x85, which is printed sign-extended as ffffff85.
    o.corrupt_i2c = 0x105;
    start(o);
    // The lines stay as they are; the miscompare makes T a failed command.
    EXPECT_EQ(run("T", "", 1), memory_test_output(0x105, "Data Miscompare: index 105  was: ffffff85 expected: 5\n"));
    sim.stop();
    std::vector<std::string> frames = sim.frames();
    // The count is the same as for a fault-free run, which shows that the miscompare in the third
    // block did not cut short the blocks after it.
    EXPECT_EQ(frames.size(), 16384u + 2048u) << "the test runs to its end";
}

// Degrees, with west longitudes negative. The altitude is the number the log's three altitude
// bytes spell, with no unit attached here.
struct point {
    double lon, lat, alt;
};

// The flight as the unit logged it: degrees and minutes, west longitude.
std::vector<point> logged_flight(const std::uint8_t* m)
{
    // Works out the expected track straight from the simulator's memory, apart from the program's
    // own conversion. Only records that start with 0xFF are skipped; an all-zero record or a
    // latitude off the globe would come out as a point here, though the export leaves such records
    // out.
    std::vector<point> out;
    for (int n = 0; n < 630; ++n) {
        // Records are 13 bytes long and follow each other without gaps, so 630 of them take 8190
        // bytes, and record n starts at 13 * n.
        const std::uint8_t* r = m + 13 * n;
        if (r[0] == 0xFF)
            continue;
        // Minutes come as whole, hundredths and ten-thousandths: 122, 25, 12, 34 is 122 + 25.1234
        // / 60 = 122.418723 degrees. Altitude bytes 12, 34, 56 are decimal pairs and give 123456.
        out.push_back({-(r[0] + (r[1] + r[2] / 100.0 + r[3] / 10000.0) / 60),
                       r[4] + (r[5] + r[6] / 100.0 + r[7] / 10000.0) / 60, r[8] * 10000.0 + r[9] * 100 + r[10]});
    }
    return out;
}

void expect_points(const std::vector<point>& got, const std::vector<point>& want, const char* reader)
{
    SCOPED_TRACE(reader);
    // The sizes must agree before the loop indexes both lists. A failure here leaves only this
    // function, so the caller goes on to its next reader.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The exported text is not exact to the last digit: 25.1234 minutes are 0.418723 degrees,
        // yet the document for that record says 122.418724. The tolerance of 2e-5 degrees covers
        // this, while altitudes are whole numbers and must match exactly.
        EXPECT_NEAR(got[i].lon, want[i].lon, 2e-5) << "point " << i;
        EXPECT_NEAR(got[i].lat, want[i].lat, 2e-5) << "point " << i;
        EXPECT_EQ(got[i].alt, want[i].alt) << "point " << i;
    }
}

// Runs a shell command and returns what it wrote to standard output; callers add 2>&1 so that the
// tool's complaints appear in the text as well. A tool that is not installed makes the shell exit
// with 127, which fails the status check.
std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose waits for the command, since a command blocked on
    // a full pipe would never finish.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The track export must begin with exactly these bytes. The length also serves to find the first
// record, and the last 14 characters are the coordinates tag with its newline.
const char kml_header[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://earth.google.com/kml/2.0\">\n<Placemark>\n"
    "  <name>gps</name>\n  <Style id=\"khStyle690\">\n    <LineStyle id=\"khLineStyle694\">\n"
    "       <color>ff00ffff</color>\n       <width>4</width>\n    </LineStyle>\n  </Style>\n"
    "<MultiGeometry id=\"khMultiGeometry697\">\n<LineString id=\"khLineString698\">\n<tessellate>1</tessellate>\n"
    "<altitudeMode>absolute</altitudeMode>\n<coordinates>\n";
// Closes the elements that the header opened, in reverse order; the blank lines at the end are
// part of the expected bytes.
const char kml_closing[] = "      </coordinates>\n    </LineString>\n  </MultiGeometry>\n</Placemark>\n</kml>\n\n\n";

// The track as gpsbabel reads it from `file` in its `format`.
std::vector<point> gpsbabel_points(const std::string& format, const std::string& file)
{
    std::vector<point> got;
    // The tool writes its CSV to standard output, and its error text is merged in. A warning
    // printed ahead of the table would thus land in the header line and fail the check below.
    std::istringstream csv(command_output("gpsbabel -t -i " + format + " -f '" + file + "' -o unicsv -F - 2>&1"));
    std::string line;
    std::getline(csv, line);
    // getline removes only the line feed, so the carriage return of the CR LF line end stays and
    // is part of the expected header.
    EXPECT_EQ(line, "No,Latitude,Longitude,Altitude\r");
    while (std::getline(csv, line)) {
        point p{};
        int no = 0;
        // The CSV gives latitude before longitude, the reverse of the order in point, so the
        // fields are filled by name. The running number is read only to get past it.
        EXPECT_EQ(std::sscanf(line.c_str(), "%d,%lf,%lf,%lf", &no, &p.lat, &p.lon, &p.alt), 4) << line;
        got.push_back(p);
    }
    return got;
}

// The track points of a GPX file as GDAL's GPX driver reads them, each of
// track 0, segment 0.
std::vector<point> ogr_gpx_points(const std::string& file)
{
    std::vector<point> got;
    std::istringstream info(command_output("ogrinfo -ro -q '" + file + "' track_points 2>&1"));
    std::string line;
    // The point lives outside the loop because one track point is spread over several lines: the
    // elevation is kept until the geometry line arrives, and that line completes the point and
    // stores it.
    point p{};
    while (std::getline(info, line)) {
        int id = 0;
        if (std::sscanf(line.c_str(), "  track_fid (Integer) = %d", &id) == 1 ||
            std::sscanf(line.c_str(), "  track_seg_id (Integer) = %d", &id) == 1) {
            EXPECT_EQ(id, 0) << "one track of one segment: " << line;
        }
        std::sscanf(line.c_str(), "  ele (Real) = %lf", &p.alt);
        if (std::sscanf(line.c_str(), "  POINT (%lf %lf)", &p.lon, &p.lat) == 2)
            got.push_back(p);
    }
    return got;
}

TEST_F(service_fixture, TrackExportLoadsInRealReaders)
{
    start();
    // Three exports in one run: to standard output, to a KML file and to a GPX file. The mixed
    // case of .Gpx shows that the extension picks the format without regard to case.
    std::string out = run("+\n+" + dir.file("flight.kml") + "\n+" + dir.file("flight.Gpx"));
    std::string doc = out.substr(0, out.find(prompt));
    ASSERT_EQ(doc.rfind(kml_header, 0), 0u) << doc.substr(0, 400);
    ASSERT_GE(doc.size(), std::strlen(kml_closing));
    EXPECT_EQ(doc.substr(doc.size() - std::strlen(kml_closing)), kml_closing);
    EXPECT_EQ(out.substr(doc.size()), prompt + "KML document written to " + dir.file("flight.kml") + "\n" + prompt +
                                          "GPX document written to " + dir.file("flight.Gpx") + "\n" + prompt + "\n");
    // The file must equal the document printed to standard output byte for byte, so the checks on
    // doc below hold for the file too.
    EXPECT_EQ(read_text_file(dir.file("flight.kml")), doc);

    // The first record and an empty one, as written.
    EXPECT_NE(doc.find("<coordinates>\n-104.835388,39.776131,01610 <!-- :6,  :t:20 -->\n"), std::string::npos)
        << doc.substr(std::strlen(kml_header) - 14, 200);
    // The simulated flight fills 40 records, so the first erased one starts at 40 * 13 = 520,
    // which is 208 in hexadecimal. A record that is no position becomes a comment with its offset
    // and its first four bytes.
    EXPECT_NE(doc.find("\n<!-- 208: ff ff ff ff -->\n"), std::string::npos);
    std::string gpx = read_text_file(dir.file("flight.Gpx"));
    EXPECT_NE(gpx.find("<trkpt lat=\"39.776131\" lon=\"-104.835388\"><ele>01610</ele></trkpt> <!-- :6,  :t:20 -->\n"),
              std::string::npos)
        << gpx.substr(0, 400);
    EXPECT_EQ(count_of(gpx, "<!-- "), count_of(doc, "<!-- ")) << "the records KML leaves out are comments in GPX too";

    sim.stop();
    size_t j_frames = 0;
    for (const auto& f : sim.frames())
        j_frames += f[0] == 'J';
    // Each of the three exports reads all 630 records, and each record takes three J frames: 3 * 3
    // * 630 = 5670. Erased records are read in full as well.
    EXPECT_EQ(j_frames, 3u * 3 * 630);
    std::vector<point> flight = logged_flight(sim.unit.i2c);
    // Guards the comparisons below: without a known count, an empty log and an empty document
    // would agree with each other.
    ASSERT_EQ(flight.size(), 40u);

    expect_points(gpsbabel_points("kml", dir.file("flight.kml")), flight, "gpsbabel, KML");
    expect_points(gpsbabel_points("gpx", dir.file("flight.Gpx")), flight, "gpsbabel, GPX");
    expect_points(ogr_gpx_points(dir.file("flight.Gpx")), flight, "ogrinfo, GPX");

    std::string info = command_output("ogrinfo -ro -al -q '" + dir.file("flight.kml") + "' 2>&1");
    // The tool prints the geometry as one text with the tuples separated by commas. The text is
    // cut at the first closing parenthesis, so a document with a second line string would lose
    // points here and fail the size check.
    const std::string geometry = "MULTILINESTRING Z ((";
    size_t at = info.find(geometry);
    ASSERT_NE(at, std::string::npos) << info;
    at += geometry.size();
    std::istringstream coords(info.substr(at, info.find(')', at) - at));
    std::vector<point> got;
    std::string tuple;
    while (std::getline(coords, tuple, ',')) {
        point p{};
        ASSERT_EQ(std::sscanf(tuple.c_str(), "%lf %lf %lf", &p.lon, &p.lat, &p.alt), 3) << tuple;
        got.push_back(p);
    }
    expect_points(got, flight, "ogrinfo, KML");
}

TEST_F(service_fixture, TrackExportRecordForms)
{
    // A position, all zeros, erased memory,
    // a longitude of 150 degrees west that must stay west,
    // a latitude of 95 degrees that lies off the globe,
    // 0 degrees 5 minutes west (London lies at 0 degrees), and 0, 0 with a time.
    const unsigned char records[][13] = {
        {122, 25, 12, 34, 37, 46, 56, 78, 12, 34, 56, 7, 21},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {150, 30, 0, 0, 10, 0, 0, 0, 8, 5, 3, 200, 250},
        {100, 0, 0, 0, 95, 0, 0, 0, 1, 2, 3, 4, 5},
        {0, 5, 0, 0, 51, 30, 0, 0, 1, 2, 3, 4, 5},
        {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5},
    };
    // The memory behind the seven records is erased, so the next record starts the run of ff
    // comments at 7 * 13 = 91, or 5b in hexadecimal.
    std::string memory(sim_i2c_size, '\xff');
    std::memcpy(&memory[0], records, sizeof records);
    write_text_file(dir.file("log.bin"), memory);
    sim_options o;
    o.i2c_file = dir.file("log.bin");
    start(o);
    std::string out = run("+\n+" + dir.file("log.kml"));
    std::string doc = out.substr(0, out.find(prompt));
    // 400 characters are enough for the seven lines under test; the search for the 5b comment then
    // cuts the text just behind the seventh.
    std::string body = doc.substr(std::strlen(kml_header), 400);
    EXPECT_EQ(body.substr(0, body.find("<!-- 5b:")),
              "-122.418724,37.776131,123456 <!-- :7,  :t:21 -->\n"
              "<!-- d: 0 0 0 0 -->\n"
              "<!-- 1a: ff ff ff ff -->\n"
              "-150.500000,10.000000,80503 <!-- :200,  :t:250 -->\n"
              "<!-- 34: 64 0 0 0 -->\n"
              "-0.083333,51.500000,10203 <!-- :4,  :t:5 -->\n"
              "<!-- 4e: 0 0 0 0 -->\n");
    // A reader of the file sees the three positions and nothing of the rest.
    std::istringstream csv(command_output("gpsbabel -t -i kml -f '" + dir.file("log.kml") + "' -o unicsv -F - 2>&1"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "No,Latitude,Longitude,Altitude\r");
    std::vector<point> got;
    while (std::getline(csv, line)) {
        point p{};
        int no = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%lf,%lf,%lf", &no, &p.lat, &p.lon, &p.alt), 4) << line;
        got.push_back(p);
    }
    // Records 0, 3 and 5 remain. In record 5 the degrees are 0 but the minutes are 5, so it counts
    // as a position at -5 / 60; its altitude bytes 1, 2, 3 give 10203.
    expect_points(got, {{-122.418724, 37.776131, 123456}, {-150.5, 10, 80503}, {-5.0 / 60, 51.5, 10203}}, "gpsbabel");
}

// Counts the memory reads from index from onward, so that a test can measure one run on a
// simulator that has already served others.
size_t memory_reads(const std::vector<std::string>& frames, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i)
        n += frames[i][0] == 'J';
    return n;
}

// A file's mode, owner, group and links as folder_state tells them.
std::string metadata_of(const std::string& state)
{
    // Cuts off what stands before the mode, because the contents are meant to change when a file
    // is rewritten, while the mode, owner, group and links are not.
    size_t at = state.find(", mode");
    return at == std::string::npos ? state : state.substr(at);
}

// Whatever the user names, + writes that and nothing else, and keeps what the
// user had: a new file appears whole or not at all; an existing one keeps its
// mode, owner, group and other links, and stays as it was when a reply is lost
// or the disk is full; a file the user may not write, and a link another user
// planted in a shared folder, stay untouched; a link is followed by the system
// alone; the program's own output named as a file is written as the stream it
// is; a device or FIFO is written directly (a FIFO without reader is said); a
// directory is refused.
TEST_F(service_fixture, TrackExportHostileNames)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX links, modes, owners, FIFOs, devices, file systems and standard streams";
    start();
    // An export to standard output serves as the reference: every file, pipe and log written by
    // the rows below is compared with this text.
    std::string doc = run("+");
    doc = doc.substr(0, doc.find(prompt));
    ASSERT_NE(doc.find("</kml>"), std::string::npos);
    const std::string d = dir.path + "/";
    const std::string long_folder = std::string(150, 'd');
    const std::string long_name = long_folder + "/" + std::string(140, 'n') + " of a long flight.kml";
    const std::string entry250 = std::string(246, 'e') + ".kml";
    bool as_root = geteuid() == 0;
    unsigned uid = 0, gid = 0;
    bool have_user = ordinary_user(&uid, &gid);
    // The ordinary user's way to its folders and to the firmware file.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // lchown changes a symbolic link itself, but chmod goes through it to the target. For a
    // planted link, the link thus gets the other owner and its victim gets the mode.
    auto give = [&](const std::string& path, mode_t mode) {
        ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    // Several rows call this, and creating a folder that is there already does no harm. Mode 01777
    // is that of a shared temporary folder: anyone may add entries, and the sticky bit limits who
    // may remove them.
    auto shared_folder = [&] {
        std::filesystem::create_directory(d + "shared");
        ASSERT_EQ(chmod((d + "shared").c_str(), 01777), 0);
    };
    // Character device 1, 7 is Linux's full device, where every write fails for want of space.
    // Making the node needs root, and so does the small file system mounted below.
    bool have_full = as_root && mknod((d + "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    if (have_full) {
        // A node the device rules refuse to open is no device to write to.
        int fd = open((d + "full").c_str(), O_WRONLY);
        have_full = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    std::filesystem::create_directory(d + "small");
    // 4 KB is less than the document, whose 630 records take a line each, so writing it here must
    // run out of space.
    bool have_small = as_root && mount("tmpfs", (d + "small").c_str(), "tmpfs", 0, "size=4k") == 0;
    std::string fifo, fifo_got;
    std::thread fifo_reader;
    auto read_fifo = [&](const std::string& path) {
        fifo = path;
        // Opening a FIFO for reading blocks until a writer opens it, so this has to happen on a
        // thread of its own. The text it gathers is looked at only after the join.
        fifo_reader = std::thread([&] {
            int r = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while (r >= 0 && (n = read(r, buf, sizeof buf)) > 0)
                fifo_got.append(buf, static_cast<size_t>(n));
            if (r >= 0)
                close(r);
        });
    };
    const std::string lost = "(lost)";  // the message of a lost reply, made below with the port's name
    // Rows run in order in one folder and keep what earlier ones left, so names must not clash.
    // Fields are filled by position: a row that needs a late one has to spell out the defaults
    // before it. Files not listed in holding must come out of the run unchanged.
    struct row {
        const char* what;
        std::function<void()> setup;
        std::string typed;                 // after the '+'
        std::vector<std::string> holding;  // end as files holding the document, mode, owner and links as before
        std::string first = "";            // what comes before the closing line
        std::string message = "";          // the closing line; "": the document was written
        bool reads_log = true;             // the log is read from the unit
        bool as_user = false;              // run as the ordinary user
        bool possible = true;
        int hangup_after = -1;       // the unit hangs up after this many frames
        std::string stdout_to = "";  // a file standard output goes to
        // Called with the program's output so far while it runs, which lets a row react to a
        // message, as the FIFO without a reader does.
        std::function<void(const std::string&)> watch = nullptr;
    } rows[] = {
        {"spaces in the name", nullptr, d + "my Flight.kml", {d + "my Flight.kml"}},
        {"blanks after the name are dropped", nullptr, d + "trail.kml \t ", {d + "trail.kml"}},
        {"a CR LF line end is no part of the name", nullptr, d + "crlf.kml\r", {d + "crlf.kml"}},
        {"blanks before the name are dropped", nullptr, "   " + d + "lead.kml", {d + "lead.kml"}},
        {"300 characters", [&] { std::filesystem::create_directory(d + long_folder); }, d + long_name, {d + long_name}},
        {"a folder entry of 250 characters", nullptr, d + entry250, {d + entry250}},
        {"a regular file is replaced whole",
         [&] { write_text_file(d + "old.kml", "old"); },
         d + "old.kml",
         {d + "old.kml"}},
        {"mode 0600 is kept",
         [&] {
             write_text_file(d + "private.kml", "old");
             ASSERT_EQ(chmod((d + "private.kml").c_str(), 0600), 0);
         },
         d + "private.kml",
         {d + "private.kml"}},
        {"another user's file keeps its owner, group and mode 0640",
         [&] {
             write_text_file(d + "theirs.kml", "old");
             give(d + "theirs.kml", 0640);
         },
         d + "theirs.kml",
         {d + "theirs.kml"},
         "",
         "",
         true,
         false,
         as_root && have_user},
        {"a second link stays one: both names hold the document",
         [&] {
             // Renaming a new file over one.kml would leave two.kml with the old text. Both names
             // can hold the document only if the shared file itself is rewritten.
             write_text_file(d + "one.kml", "old");
             ASSERT_EQ(link((d + "one.kml").c_str(), (d + "two.kml").c_str()), 0);
         },
         d + "one.kml",
         {d + "one.kml", d + "two.kml"}},
        {"a read-only file is refused, even in the user's own folder",
         [&] {
             // The user owns the folder and could rename a new file over the read-only one. The
             // refusal must therefore come from the file's own mode, not from a failing rename.
             std::filesystem::create_directory(d + "mine");
             give(d + "mine", 0755);
             write_text_file(d + "mine/ro.kml", "old");
             give(d + "mine/ro.kml", 0444);
         },
         d + "mine/ro.kml",
         {},
         "",
         "+: cannot write " + d + "mine/ro.kml: Permission denied\n",
         false,
         true,
         have_user},
        {"a writable file in a folder the user cannot write is written in place",
         [&] {
             // Mode 0555 on the folder rules out a temporary file next to the target, so the one
             // way left is to write into the existing file, which its owner may do.
             std::filesystem::create_directory(d + "locked");
             write_text_file(d + "locked/open.kml", "old");
             give(d + "locked/open.kml", 0644);
             give(d + "locked", 0555);
         },
         d + "locked/open.kml",
         {d + "locked/open.kml"},
         "",
         "",
         true,
         true,
         have_user},
        {"a symbolic link: the system follows it, the link stays",
         [&] {
             // The document is expected in real.kml. The link is not listed in holding, so it must
             // still be the same link afterwards.
             write_text_file(d + "real.kml", "old");
             ASSERT_EQ(symlink("real.kml", (d + "link.kml").c_str()), 0);
         },
         d + "link.kml",
         {d + "real.kml"}},
        {"a link to nothing: the system creates its target",
         [&] { ASSERT_EQ(symlink("made.kml", (d + "ahead.kml").c_str()), 0); },
         d + "ahead.kml",
         {d + "made.kml"}},
        {"a link another user planted in a shared sticky folder is not followed",
         [&] {
             // The link leads to a file that the run, being root's, could well overwrite. Nothing
             // but the refusal to follow the link keeps the victim's text.
             shared_folder();
             write_text_file(d + "victim.kml", "precious");
             ASSERT_EQ(symlink((d + "victim.kml").c_str(), (d + "shared/trap.kml").c_str()), 0);
             give(d + "shared/trap.kml", 0777);
         },
         d + "shared/trap.kml",
         {},
         "",
         "+: cannot write " + d + "shared/trap.kml: a symbolic link that another user made in the shared folder " + d +
             "shared; not followed\n",
         false,
         false,
         as_root && have_user},
        {"a link of the user's own that leads through a planted link is not followed",
         [&] {
             shared_folder();
             write_text_file(d + "victim2.kml", "precious");
             ASSERT_EQ(symlink((d + "victim2.kml").c_str(), (d + "shared/trap2.kml").c_str()), 0);
             give(d + "shared/trap2.kml", 0777);
             // The first link belongs to the user and lies outside the shared folder; only the
             // second one is planted. A look at the named entry alone would miss it, so each link
             // on the way matters.
             ASSERT_EQ(symlink((d + "shared/trap2.kml").c_str(), (d + "mylink.kml").c_str()), 0);
         },
         d + "mylink.kml",
         {},
         "",
         "+: cannot write " + d + "mylink.kml: a symbolic link that another user made in the shared folder " + d +
             "shared; not followed\n",
         false,
         false,
         as_root && have_user},
        {"the unit's own port is no file to write",
         nullptr,
         sim.port(),
         {},
         "",
         "+: cannot write " + sim.port() + ": it is the unit's serial port\n",
         false},
        {"the user's own link in a shared folder is followed",
         [&] {
             // The counterpart of the planted link: the same shared folder, but the link belongs
             // to the user who runs the program, so it is followed.
             shared_folder();
             write_text_file(d + "theirs2.kml", "old");
             ASSERT_EQ(symlink((d + "theirs2.kml").c_str(), (d + "shared/mine.kml").c_str()), 0);
         },
         d + "shared/mine.kml",
         {d + "theirs2.kml"}},
        {"a link planted where the temporary file would be",
         [&] {
             // The name out.kml.part is taken by a link to another file. Writing through it would
             // change victim, which is not listed in holding and so must stay as it is.
             write_text_file(d + "victim", "precious");
             ASSERT_EQ(symlink("victim", (d + "out.kml.part").c_str()), 0);
         },
         d + "out.kml",
         {d + "out.kml"}},
        {"/dev/stdout with standard output on a log file: the log is kept",
         nullptr,
         "/dev/stdout",
         {},
         doc,
         "",
         true,
         false,
         true,
         -1,
         d + "session.log"},
        {"the very log file standard output goes to",
         nullptr,
         d + "session2.log",
         {},
         doc,
         "",
         true,
         false,
         true,
         -1,
         d + "session2.log"},
        {"/proc/self/fd/1 with standard output on a pipe", nullptr, "/proc/self/fd/1", {}, doc},
        {"a FIFO is written directly",
         [&] {
             // The reader is started before the program runs, so no notice about a missing reader
             // is expected in this row.
             ASSERT_EQ(mkfifo((d + "pipe.kml").c_str(), 0600), 0);
             read_fifo(d + "pipe.kml");
         },
         d + "pipe.kml",
         {}},
        {"a FIFO with no reader says so, then its reader gets the whole document",
         [&] { ASSERT_EQ(mkfifo((d + "later.kml").c_str(), 0600), 0); },
         d + "later.kml",
         {},
         "+: nothing reads " + d + "later.kml yet; waiting for a reader (Ctrl-C stops)\n",
         "",
         true,
         false,
         true,
         -1,
         "",
         [&](const std::string& out) {
             // The reader starts only after the notice has appeared, and only once: giving a new
             // thread to a std::thread that is still joinable would end the test process.
             if (!fifo_reader.joinable() && out.find("nothing reads") != std::string::npos)
                 read_fifo(d + "later.kml");
         }},
        {"a directory is refused",
         [&] { std::filesystem::create_directory(d + "dir.kml"); },
         d + "dir.kml",
         {},
         "",
         "+: cannot write " + d + "dir.kml: Is a directory\n",
         false},
        {"a folder that does not exist",
         nullptr,
         d + "no/such.kml",
         {},
         "",
         "+: cannot write " + d + "no/such.kml: No such file or directory\n",
         false},
        {"a name of 5000 characters",
         nullptr,
         d + std::string(5000, 'x'),
         {},
         "",
         "+: the file name is longer than 4095 characters; nothing written\n",
         false},
        {"a lost reply leaves a file that would be renamed over as it was",
         [&] { write_text_file(d + "kept.kml", "old"); },
         d + "kept.kml",
         {},
         "",
         lost,
         true,
         false,
         true,
         40},
        {"a lost reply leaves a file written in place as it was",
         [&] {
             // With a second link the file is written in place and not replaced by a rename, so
             // this row covers the other way of writing when a reply is lost.
             write_text_file(d + "kept2.kml", "old");
             ASSERT_EQ(link((d + "kept2.kml").c_str(), (d + "kept2b.kml").c_str()), 0);
         },
         d + "kept2.kml",
         {},
         "",
         lost,
         true,
         false,
         true,
         40},
        {"a full device is written directly and stays a device",
         nullptr,
         d + "full",
         {},
         "",
         "+: cannot write " + d + "full: No space left on device\n",
         true,
         false,
         have_full},
        {"a full file system: the old file stays whole",
         [&] { write_text_file(d + "small/t.kml", "old"); },
         d + "small/t.kml",
         {},
         "",
         "+: cannot write " + d + "small/t.kml: No space left on device\n",
         true,
         false,
         have_small},
        {"a full file system: a file written in place stays as it was",
         [&] {
             // The file left by the row before takes up the room on the 4 KB file system; without
             // this the old text of the new file could not be stored.
             std::filesystem::remove(d + "small/t.kml");
             write_text_file(d + "small/full.kml", "old");
             ASSERT_EQ(link((d + "small/full.kml").c_str(), (d + "small/full2.kml").c_str()), 0);
         },
         d + "small/full.kml",
         {},
         "",
         "+: cannot write " + d + "small/full.kml: No space left on device\n",
         true,
         false,
         have_small},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows that need root, an ordinary user or a device are reported and passed over, so the
        // test still covers the others on a system that lacks these.
        if (!r.possible) {
            std::printf("(skipped: %s: needs root, an ordinary user and a system that allows it)\n", r.what);
            continue;
        }
        if (r.setup)
            r.setup();
        // Taken after the setup, so that what the row itself prepared is not counted as a change
        // made by the program.
        auto before = folder_state(dir.path);
        size_t sent_before = sim.unit.frames.size();
        // A row with a lost reply gets its own simulator that hangs up after the given number of
        // frames. The shared one stays usable for the rows that follow.
        sim_thread failing;
        if (r.hangup_after >= 0) {
            sim_options o;
            o.started = true;
            o.hangup_after = r.hangup_after;
            failing.start(o);
        }
        std::string port = r.hangup_after >= 0 ? failing.port() : sim.port();
        run_request req{.args = {port, fw}, .input = "+" + r.typed + "\n", .timeout_s = 120, .stdout_to = r.stdout_to};
        std::string message = r.message;
        // The 40th frame, after the status query: the third read of record 12, at 13 x 12 + 12.
        if (message == lost)
            message =
                "\nError: reading the unit's reply for I2C memory at a8 from " + port + " failed; the port is closed\n";
        // Repeats the trimming the program is expected to do: blanks in front, and blanks, tabs
        // and a carriage return behind. The closing line must show the name without them, while
        // inner blanks stay.
        std::string name = r.typed.substr(r.typed.find_first_not_of(' '));
        name = name.substr(0, name.find_last_not_of(" \t\r") + 1);
        // All that follows the first prompt.
        std::string expected =
            r.first + (message.empty() ? "KML document written to " + name + "\n" : message) + prompt + "\n";
        // The helper is given the whole expected text, prompt included, and the status; a result
        // other than 0 means that its own comparison failed.
        if (r.as_user) {
            EXPECT_EQ(run_as_ordinary_user({port}, req, prompt + expected, message.empty() ? 0 : 1), 0)
                << "as an ordinary user; see the lines above";
        } else {
            run_result res = run_torvanel(req, r.watch);
            if (fifo_reader.joinable()) {
                // Lets a reader still waiting for a writer go, should the program never open it.
                int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                // The open succeeds only while a reader has the FIFO open or is waiting to open
                // it; closing it again then gives that reader its end of file. Otherwise it fails
                // at once instead of blocking, and the join below can go ahead either way.
                if (w >= 0)
                    close(w);
                fifo_reader.join();
                EXPECT_EQ(fifo_got, doc) << "the reader got the whole document";
                // Emptied for the next FIFO row, whose reader appends to the same string.
                fifo_got.clear();
            }
            EXPECT_FALSE(res.timed_out);
            EXPECT_EQ(res.status, message.empty() ? 0 : 1) << res.out;
            // When standard output goes to a file, the prompt and messages are found there and not
            // in the captured output.
            std::string out = r.stdout_to.empty() ? res.out : read_text_file(r.stdout_to);
            EXPECT_EQ(out.substr(out.find(prompt) + prompt.size()), expected);
        }
        // A run with a lost reply talked to the other simulator, so the shared one has no frames
        // to count. Elsewhere a full export makes 3 * 630 = 1890 reads, and a name refused
        // beforehand makes none.
        if (r.hangup_after < 0) {
            EXPECT_EQ(memory_reads(sim.unit.frames, sent_before), r.reads_log ? 3u * 630 : 0u);
        }
        auto after = folder_state(dir.path);
        for (const auto& held : r.holding) {
            // symlink_status looks at the entry itself, so a link that merely leads to a regular
            // file would not pass.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(held))) << held;
            EXPECT_TRUE(read_text_file(held) == doc) << held << " holds the document";
            // A file that did not exist before has no earlier mode or owner to compare with, as
            // with the target created through a dangling link.
            if (before.count(held)) {
                EXPECT_EQ(metadata_of(after[held]), metadata_of(before[held])) << held;
            }
            // Files checked above are taken out of both states, so that the comparison at the end
            // covers all the rest: links, victims, old files and any temporary file left behind.
            after.erase(held);
            before.erase(held);
        }
        if (!r.stdout_to.empty()) {
            after.erase(r.stdout_to);
            before.erase(r.stdout_to);
        }
        EXPECT_EQ(after, before) << "only the named file changed";
    }
    // The file system is unmounted before the temporary folder is removed, because a folder that
    // is still a mount point cannot be deleted.
    if (have_small)
        umount(dir.file("small").c_str());
}

// A name with letters beyond ASCII reaches the disk and the message as typed:
// at a console (under wine one whose code page, 850, is not the ANSI one),
// also in letters that neither code page has, and in redirected input as
// UTF-8 or, where it is none, in the ANSI code page.
TEST_F(service_fixture, NamesInAnyLanguageAsTyped)
{
    start();
    const std::string german = "M\xc3\xa4rz.kml";                                // UTF-8
    const std::string russian = "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0.kml";  // UTF-8
    // typed holds the bytes as they enter the program, name the UTF-8 form expected on disk and in
    // the message. They differ only in the last row, where the single byte e4 must become the two
    // bytes c3 a4.
    struct row {
        const char* what;
        bool console;
        std::string typed;
        std::string name;
        bool windows_only;
    } rows[] = {
        {"typed at the console", true, german, german, false},
        {"typed at the console, in letters of no code page of its", true, russian, russian, false},
        {"redirected, in UTF-8", false, german, german, false},
        {"redirected, in the ANSI code page", false, "M\xe4rz.kml", german, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Elsewhere a file name is just bytes, and a lone e4 would be kept as it is, so the
        // conversion is tested on Windows builds only.
        if (r.windows_only && !windows_build())
            continue;
        // A new folder for each row, so that the count of one entry at the end also rules out a
        // second file under a misspelt name or a temporary one.
        temp_dir out_dir;
        std::string input = "+" + out_dir.file(r.typed) + "\n";
        // A console does not end its input when the text is used up, as a pipe does, so the end
        // has to be typed as well.
        run_result got = run_torvanel({.args = {sim.port(), fw},
                                       .input = r.console ? input + console_end_of_input() : input,
                                       .timeout_s = 120,
                                       .console = r.console});
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_NE(got.out.find("KML document written to " + out_dir.file(r.name) + "\n"), std::string::npos) << got.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(out_dir.file(r.name))) << "the file has the name as typed";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir.path), {}), 1) << "and no other";
    }
}

// NUL and CON are devices on Windows wherever they are named: the document
// is written to them directly and no file is made.
TEST_F(service_fixture, WindowsDevicesAreWrittenDirectly)
{
    if (!windows_build())
        GTEST_SKIP() << "Windows device names";
    start();
    for (const std::string device : {"NUL", "CON"}) {
        SCOPED_TRACE(device);
        // The device name is given without a folder, so a file made by mistake would appear in the
        // working directory. That is why the run gets an empty one of its own.
        temp_dir cwd;
        run_result got = run_torvanel({.args = {sim.port(), fw},
                                       .input = "+" + device + "\n" + console_end_of_input(),
                                       .timeout_s = 120,
                                       .console = true,
                                       .cwd = cwd.path});
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_NE(got.out.find("KML document written to " + device + "\n"), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find("cannot write"), std::string::npos) << got.out;
        // CON is the console itself, so the document shows up in the captured output; what goes to
        // NUL leaves no trace to look for.
        if (device == "CON") {
            EXPECT_NE(got.out.find("</kml>"), std::string::npos) << "the document is shown\n" << got.out;
        }
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path)) << "no file is made";
    }
}

// The scripted unit reads what the program sends up to the byte `wanted`
// (kept in `received`); false when 20 s pass without a byte or the line ends.
bool read_until(const pty_peer& peer, char wanted, std::string* received = nullptr)
{
    // Starting from 0 makes the loop read at least one byte for any other wanted value. Bytes are
    // taken one at a time, so nothing after the wanted one is consumed.
    char c = 0;
    while (c != wanted) {
        pollfd pf{peer.master, POLLIN, 0};
        if (poll(&pf, 1, 20000) <= 0 || read(peer.master, &c, 1) != 1)
            return false;
        // The wanted byte is stored too, which lets a caller check that it was the only thing
        // sent.
        if (received)
            *received += c;
    }
    return true;
}

// A named pipe is written directly, by the one open that connects to its
// reader: an open that only asked what the name is would take the reader's
// one instance.
TEST_F(service_fixture, WindowsPipeIsWrittenThroughOneOpen)
{
    const char* server = std::getenv("TORVANEL_PIPE_SERVER");
    if (!windows_build() || !server || !*server)
        GTEST_SKIP() << "Windows named pipes (TORVANEL_PIPE_SERVER names the reader)";
    start();
    temp_dir out_dir;
    // The reader writes its copy through drive Z:, which wine maps to the root folder, so this
    // path names the same file on both sides.
    std::string copy = out_dir.file("copy.kml");
    // Bounded: a reader no client reaches would wait for one for ever.
    std::string command = "timeout 120 " + std::string(server) + " torvanel-test Z:" + copy;
    std::FILE* reader = ::popen(command.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char line[64] = {};
    // The reader's first line says that the pipe exists. Starting the program earlier could make
    // its open fail for want of a pipe.
    ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr);
    ASSERT_EQ(std::string(line).rfind("listening", 0), 0u) << line;
    std::string pipe = "\\\\.\\pipe\\torvanel-test";
    run_result got = run_torvanel({.args = {sim.port(), fw}, .input = "+" + pipe + "\n", .timeout_s = 120});
    // pclose waits for the reader to end, so the copy is complete when it is read below. A reader
    // stopped by the time limit ends with a status other than 0.
    EXPECT_EQ(::pclose(reader), 0);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find("KML document written to " + pipe + "\n"), std::string::npos) << got.out;
    std::string doc = read_text_file(copy);
    EXPECT_NE(doc.find("</kml>"), std::string::npos) << "the reader has the whole document:\n" << doc;
}

// Interrupted during +NAME, the program leaves no file behind, releases the
// port and ends its last line, then ends as the signal ends it.
TEST_F(service_fixture, InterruptedExportLeavesNothing)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir out_dir;
        pty_peer peer;
        // The signal is sent from the unit's side once the query has arrived, which fixes the
        // moment: the export is under way and the program is waiting for a reply that never comes.
        auto unit = [&](int pid) {
            // The status query comes once the temporary file exists; it gets
            // no reply, so the program waits for one.
            EXPECT_TRUE(read_until(peer, '?')) << "no status query";
            kill(pid, sig);
        };
        run_request req{.args = {peer.path, fw}, .input = "+" + out_dir.file("flight.kml") + "\n", .timeout_s = 30};
        req.script = unit;
        run_result r = run_torvanel(req);
        // The program must be ended by the signal itself; an ordinary exit with some status would
        // hide the interruption from the shell that started it.
        EXPECT_EQ(r.signal, sig);
        ASSERT_GE(r.out.size(), prompt.size() + 1);
        EXPECT_EQ(r.out.substr(r.out.size() - prompt.size() - 1), prompt + "\n") << "the last line is ended";
        EXPECT_TRUE(std::filesystem::is_empty(out_dir.path)) << "no temporary file is left";
        // Starts at 1 so that only an answer from the terminal can make it 0. The peer keeps its
        // end of the terminal open, so a flag left set by the program would still be seen here.
        int exclusive = 1;
        ASSERT_EQ(ioctl(peer.slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "the port's exclusive flag is cleared";
    }
}

// On a terminal, +NAME counts the records read in one line rewritten in
// place, ended once the document is complete; on a pipe no such line comes.
TEST_F(service_fixture, TrackExportCountsRecordsOnATerminal)
{
    if (windows_build())
        GTEST_SKIP() << "a pseudo-terminal as standard output";
    start();
    const std::string name = dir.file("flight.kml");
    const std::string closing = "KML document written to " + name + "\n" + prompt + "\n";
    pty_peer screen;
    std::string shown;
    // The terminal is read while the program runs, so that it never fills.
    auto read_screen = [&](int) {
        char buf[4096];
        // Reads until the text ends in the closing line and prompt, since a terminal gives no end
        // of file that could be waited for. A silence of 120 seconds or a read error also ends the
        // loop.
        while (shown.size() < closing.size() || shown.compare(shown.size() - closing.size(), closing.size(), closing)) {
            pollfd pf{screen.master, POLLIN, 0};
            ssize_t n = poll(&pf, 1, 120000) == 1 ? read(screen.master, buf, sizeof buf) : -1;
            if (n <= 0)
                break;
            shown.append(buf, static_cast<size_t>(n));
        }
    };
    run_request req{.args = {sim.port(), fw}, .input = "+" + name + "\n", .timeout_s = 120, .stdout_to = screen.path};
    req.script = read_screen;
    run_result r = run_torvanel(req);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
    std::string after = shown.substr(shown.find(prompt) + prompt.size());
    const std::string line = "\rreading the position log: ";
    ASSERT_EQ(after.rfind(line, 0), 0u) << after;
    int last = -1;
    // Each rewrite of the line begins with the same carriage return and words, so the search steps
    // from one count to the next.
    for (size_t at = 0; at != std::string::npos; at = after.find(line, at + 1)) {
        int count = -1;
        char end[16] = "";
        // The last conversion takes the s and, on the final line, the newline, at most 15
        // characters for a buffer of 16. Both conversions must succeed, so a count without its
        // text fails.
        ASSERT_EQ(std::sscanf(after.c_str() + at + line.size(), "%d of 630 record%15[s\n]", &count, end), 2) << after;
        EXPECT_GT(count, last) << "the count goes up";
        last = count;
    }
    EXPECT_EQ(last, 630);
    // Looks at the last rewrite only: the full count, one newline, and then the closing line with
    // nothing in between.
    EXPECT_EQ(after.substr(after.rfind(line) + line.size()), "630 of 630 records\n" + closing)
        << "the line is ended once the document is complete";

    EXPECT_EQ(run("+" + name), closing) << "on a pipe, only the closing line";
}

// `+ > /dev/full`: output that was lost is a failure, said once at the end.
TEST_F(service_fixture, LostStandardOutputIsAFailure)
{
    if (windows_build())
        GTEST_SKIP() << "/dev/full";
    start();
    run_request req{.args = {sim.port(), fw}, .input = "+", .timeout_s = 60};
    req.stdout_to = "/dev/full";
    run_result r = run_torvanel(req);
    // Standard output goes to the device, so what is captured here is the error text alone; the
    // document and prompt must not appear.
    EXPECT_EQ(r.out, "torvanel: writing standard output failed: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    sim.stop();
    // The count shows that the failure was reported at the end and did not stop the reading of the
    // log halfway.
    EXPECT_EQ(memory_reads(sim.unit.frames, 0), 3u * 630) << "the export ran to its end";
}

TEST_F(service_fixture, TrackExportToAFileThatCannotBeWritten)
{
    start();
    std::string out = run("+" + dir.file("no/such/dir.kml"), "", 1);
    std::string reason = windows_build() ? "Path not found." : "No such file or directory";  // the system's own words
    EXPECT_EQ(out, "+: cannot write " + dir.file("no/such/dir.kml") + ": " + reason + "\n" + prompt + "\n");
    sim.stop();
    // The target is checked before the unit is asked for anything, so not even the status query
    // goes out.
    EXPECT_TRUE(sim.frames().empty());
}

// Builds what R prints for one page of 64 bytes whose check byte is right, which is why the same
// sum stands twice in the last line.
std::string dump_lines(const std::uint8_t* page)
{
    std::string out = "\n";
    char line[64];
    unsigned sum = 0;
    for (int i = 0; i < 64; ++i) {
        // Bytes pass through signed char, so 0x80 prints as ffffff80 and 0x7f as 7f.
        std::snprintf(line, sizeof line, "%x\n", static_cast<int>(static_cast<signed char>(page[i])));
        out += line;
        sum += page[i];
    }
    // Only the low byte of the sum counts, sign-extended like the data: 64 bytes of ff add up to
    // 3fc0, which is shown as ffffffc0.
    std::snprintf(line, sizeof line, "Check is %x, actual check is %x\n",
                  static_cast<int>(static_cast<signed char>(sum)), static_cast<int>(static_cast<signed char>(sum)));
    return out + line;
}

TEST_F(service_fixture, DumpThenWriteTheFirstPage)
{
    std::vector<unsigned char> low(128);
    for (int i = 0; i < 128; ++i)
        low[i] = static_cast<unsigned char>(i * 37 + 5);
    // The first two bytes of the second page are set to either side of the sign change, so the
    // dump is sure to contain both ffffff80 and 7f.
    low[64] = 0x80;
    low[65] = 0x7F;
    write_text_file(dir.file("flash.hex"), hex_records(0, low) + ":00000001FF\n");
    sim_options o;
    o.flash_hex = dir.file("flash.hex");
    o.gps_delay_ms = 60000;
    // Started directly and not through start, because C needs a unit that still waits for power
    // on; run_torvanel is given the unit to answer that prompt.
    sim.start(o);
    // Both pages are copied before the run, since Z overwrites the first one in the simulator's
    // flash.
    std::vector<std::uint8_t> page0(sim.unit.flash, sim.unit.flash + 64),
        page1(sim.unit.flash + 64, sim.unit.flash + 128);
    // The R after the Z reads the new first page: a K that the Z left unread would
    // be taken as the page's first byte.
    run_result r =
        run_torvanel({.args = {sim.port(), fw}, .input = "Z C R Z R", .power_on_prompt = &sim.unit, .timeout_s = 60});
    EXPECT_EQ(r.status, 1) << "the refused Z is a failed command";
    std::string out = r.out.substr(r.out.find(prompt));
    EXPECT_EQ(out.rfind(prompt + "Z: no page has been read with R yet; nothing written\n" + prompt, 0), 0u) << out;
    // Skips the loader's conversation after C by looking for the blank line that follows its last
    // message; the comparison starts behind it.
    size_t dumps = out.find("\n\n", out.find("update the image."));
    ASSERT_NE(dumps, std::string::npos);
    // After C comes a prompt, then R dumps both pages. Z prints nothing of its own, so two prompts
    // meet, and the second R shows the old second page twice.
    EXPECT_EQ(out.substr(dumps + 2), prompt + dump_lines(page0.data()) + dump_lines(page1.data()) + prompt + prompt +
                                         dump_lines(page1.data()) + dump_lines(page1.data()) + prompt + "\n");
    EXPECT_NE(out.find("\n7f\n"), std::string::npos);
    EXPECT_NE(out.find("\nffffff80\n"), std::string::npos);
    sim.stop();
    EXPECT_EQ(std::memcmp(sim.unit.flash, page1.data(), 64), 0) << "word 0 now holds the page from word 0x20";
    std::vector<std::string> frames = sim.frames();
    ASSERT_EQ(frames.size(), 6u) << "the refused Z sends nothing";
    // The check byte of the W frame is the low byte of the sum over the 64 bytes written, worked
    // out here apart from the program.
    unsigned sum = 0;
    for (unsigned char c : page1)
        sum += c;
    std::string check = hex_of({static_cast<unsigned char>(sum)});
    // Z writes the page that R read last, the one from word 20, to address 0. The second R then
    // asks for the same two pages again.
    EXPECT_EQ(frames, (std::vector<std::string>{"B", "R 000000", "R 200020", "W 0000" + hex_of(page1) + check,
                                                "R 000000", "R 200020"}));
}

TEST_F(service_fixture, RestartAndText)
{
    if (windows_build())
        GTEST_SKIP() << "the restart's first bytes come before the slower Windows build sends T, which drops them";
    start();
    std::string out = run("0 1");
    std::string expected = "Attempting to restart\n" + prompt + "Reading text from deviceget_cmd_l\nLen is 40\n";
    // The restart sends '!' and then GPS sentences: the line talks, and the text
    // is asked twice and taken only as the two replies agree, never from them.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_NE(out.find("Got a char, i is 0 c is 4d:M\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Retstr is Marlisk GPS firmware 105"), std::string::npos) << out;
    sim.stop();
    EXPECT_EQ(sim.unit.restarts, 1);
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{"0", "T", "T"}));
}

TEST_F(service_fixture, TextQuery)
{
    start();
    std::string out = run("1");
    // The text is padded with blanks to exactly 40 characters, the length the program reports, and
    // the padding is printed like the rest.
    std::string text = "Marlisk GPS firmware 105                ";
    std::string expected = "Reading text from deviceget_cmd_l\nLen is 40\n";
    char line[80];
    for (int i = 0; i < 40; ++i) {
        // The index is printed in hexadecimal, so the 17th character is shown as number 10.
        std::snprintf(line, sizeof line, "Got a char, i is %x c is %x:%c\n", i, text[i], text[i]);
        expected += line;
    }
    EXPECT_EQ(out, expected + "Retstr is " + text + " \n" + prompt + "\n");
}

// The unit's text reaches the console as text: escape sequences from the wire
// could clear the screen and draw a message the program never printed.
TEST_F(service_fixture, TheUnitsTextIsShownEscaped)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    // Holds both forms of the one-character control introducer, the bare byte 9b and its UTF-8
    // form c2 9b, next to ordinary escape sequences, a bell and a delete.
    std::string text = "\x1b[2J\x1b[HUpdate complete\r\n\x07\x7f\x9b\xc2\x9b\xff\\";
    // The part above is 31 bytes long, so nine x fill it up to the 40 characters the query reads.
    text += std::string(40 - text.size(), 'x');
    std::string received;
    auto unit = [&](int) {
        if (read_until(peer, 'T', &received))
            peer.send(text + "\n\r");
        else
            ADD_FAILURE() << "no text query";
    };
    run_request req{.args = {peer.path, fw}, .input = "1", .timeout_s = 30};
    req.script = unit;
    run_result r = run_torvanel(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received, "T");
    // Checks the whole output and not just the text line: apart from line feeds, only printable
    // ASCII may reach the console.
    for (size_t i = 0; i < r.out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(r.out[i]);
        ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << "byte " << std::hex << int(c) << " at " << i;
    }
    // The carriage return is escaped, while the line feed and the backslash come through
    // unchanged. The byte 9b at index 26 is the one reported above as number 1a.
    const std::string shown =
        "\\x1b[2J\\x1b[HUpdate complete\\x0d\n\\x07\\x7f\\x9b\\xc2\\x9b\\xff\\" + std::string(40 - 31, 'x');
    EXPECT_NE(r.out.find("Got a char, i is 0 c is 1b:\\x1b\n"), std::string::npos);
    EXPECT_NE(r.out.find("Got a char, i is 1a c is ffffff9b:\\x9b\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nRetstr is " + shown + " \n" + prompt + "\n"), std::string::npos) << r.out;
}

TEST_F(service_fixture, MonitorCopiesEveryByte)
{
    if (windows_build())
        GTEST_SKIP() << "the scripted peer has no COM port link";
    pty_peer peer;
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once. The literal is split because a hexadecimal escape would swallow the a and e that
    // follow.
    std::string bytes(
        "\x00"
        "a\nb\rc\xff"
        "end",
        10);
    // Sent once the program waits in M: bytes from before it started are dropped.
    run_request req{.args = {peer.path, fw}, .input = "M", .stop_at = "end", .timeout_s = 30};
    bool sent = false;
    run_result r = run_torvanel(req, [&](const std::string& out) {
        // The callback may run many times as output arrives; the flag makes sure the bytes are
        // sent just once.
        if (!sent && out.find(prompt) != std::string::npos) {
            peer.send(bytes);
            sent = true;
        }
    });
    EXPECT_FALSE(r.timed_out);
    // Everything after the last prompt must equal the bytes sent, including the zero, the bare
    // carriage return and ff, so no translation or escaping takes place in M.
    EXPECT_EQ(r.out.substr(r.out.rfind(prompt) + prompt.size()), bytes);
}

}  // namespace

namespace {

double cpu_seconds_of_children()
{
    // The system adds a child's time to this total only once the child has been waited for. The
    // difference between two calls therefore covers the runs that ended in between.
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The unit hangs up at the text query, so the monitor that follows reads a lost
// port: it pauses between its reads instead of spinning a core. The program is
// watched for two seconds, then killed: the monitor never returns.
TEST_F(service_fixture, MonitorPausesOnALostPort)
{
    if (windows_build())
        GTEST_SKIP() << "under wine a hang-up of the terminal leaves ReadFile spinning";
    sim_options o;
    // The text query is the first frame, so the unit is gone before M starts.
    o.hangup_after = 1;
    start(o);
    double before = cpu_seconds_of_children();
    run_result r = run_torvanel({.args = {sim.port(), fw}, .input = "1 M", .timeout_s = 2});
    double used = cpu_seconds_of_children() - before;
    EXPECT_TRUE(r.timed_out) << r.out;
    // A loop without a pause would use close to the full two seconds; half a second leaves room
    // for starting the program and for a slow machine.
    EXPECT_LT(used, 0.5) << "processor seconds used in two seconds on a lost port";
}

}  // namespace
