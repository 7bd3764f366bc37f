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

TEST_F(service_fixture, WriteAndReadMemory)
{
    std::string memory(sim_i2c_size, '\0');
    const unsigned char block[] = {0x01, 0x80, 0x7f, 0xff, 0x00, 0x10, 0x20, 0x30};
    std::memcpy(&memory[0x2000], block, 8);
    write_text_file(dir.file("i2c.bin"), memory);
    sim_options o;
    o.i2c_file = dir.file("i2c.bin");
    start(o);
    const std::string digits89 = "1234567890" + std::string(79, '7');
    const std::string zeros90 = std::string(88, '0') + "2a";
    struct row {
        const char* what;
        std::string input;
        std::string out;
        std::vector<std::string> frames;
        int status = 0;
    } rows[] = {
        {"I with its operands on the same line",
         "I abcde 1ff",
         "this is the I2c Test Write Command, cmdstr is I\nwriting abcde 1ff \n" + prompt + "\n",
         {"I bcdeff"}},
        {"J with its address on a later line",
         "Jx\n\n2000",
         "this is the I2c Test reade Command, cmdstr is Jx\naddress is 2000\n1 ffffff80 7f ffffffff 0 10 20 30\n" +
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
             "this is the I2c Test reade Command, cmdstr is J\naddress is ffffffff\n0 0 0 0 0 0 0 0\n" + prompt + "\n",
         {"J 002a", "J ffff"},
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
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = sim.unit.frames.size();
        std::string out = run(r.input, r.input.back() == 'B' ? "now apply power" : "", r.status);
        if (r.input.back() == 'B')
            out = out.substr(0, out.find("\n--> Good"));
        EXPECT_EQ(out, r.out);
        std::vector<std::string> sent(sim.unit.frames.begin() + static_cast<long>(before), sim.unit.frames.end());
        EXPECT_EQ(sent, r.frames);
    }
}

std::string memory_test_output(int bad_address, const std::string& bad_line)
{
    std::string out = "testing I2c Reads and Writes...\n";
    char line[120];
    for (int start = 0; start < 0x4000; start += 128) {
        std::snprintf(line, sizeof line, "writing 128 bytes starting at 0x%x...\nreading 128 bytes start at 0x%x...\n",
                      start, start);
        out += line;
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
    o.corrupt_i2c = 0x105;
    start(o);
    EXPECT_EQ(run("T"), memory_test_output(0x105, "Data Miscompare: index 105  was: ffffff85 expected: 5\n"));
}

struct point {
    double lon, lat, alt;
};

// The flight as the unit logged it: degrees and minutes, west longitude.
std::vector<point> logged_flight(const std::uint8_t* m)
{
    std::vector<point> out;
    for (int n = 0; n < 630; ++n) {
        const std::uint8_t* r = m + 13 * n;
        if (r[0] == 0xFF)
            continue;
        out.push_back({-(r[0] + (r[1] + r[2] / 100.0 + r[3] / 10000.0) / 60),
                       r[4] + (r[5] + r[6] / 100.0 + r[7] / 10000.0) / 60, r[8] * 10000.0 + r[9] * 100 + r[10]});
    }
    return out;
}

void expect_points(const std::vector<point>& got, const std::vector<point>& want, const char* reader)
{
    SCOPED_TRACE(reader);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].lon, want[i].lon, 2e-5) << "point " << i;
        EXPECT_NEAR(got[i].lat, want[i].lat, 2e-5) << "point " << i;
        EXPECT_EQ(got[i].alt, want[i].alt) << "point " << i;
    }
}

std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

const char kml_header[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://earth.google.com/kml/2.0\">\n<Placemark>\n"
    "  <name>gps</name>\n  <Style id=\"khStyle690\">\n    <LineStyle id=\"khLineStyle694\">\n"
    "       <color>ff00ffff</color>\n       <width>4</width>\n    </LineStyle>\n  </Style>\n"
    "<MultiGeometry id=\"khMultiGeometry697\">\n<LineString id=\"khLineString698\">\n<tessellate>1</tessellate>\n"
    "<altitudeMode>absolute</altitudeMode>\n<coordinates>\n";
const char kml_closing[] = "      </coordinates>\n    </LineString>\n  </MultiGeometry>\n</Placemark>\n</kml>\n\n\n";

TEST_F(service_fixture, TrackExportLoadsInRealReaders)
{
    start();
    std::string out = run("+\n+" + dir.file("flight.kml"));
    std::string doc = out.substr(0, out.find(prompt));
    ASSERT_EQ(doc.rfind(kml_header, 0), 0u) << doc.substr(0, 400);
    ASSERT_GE(doc.size(), std::strlen(kml_closing));
    EXPECT_EQ(doc.substr(doc.size() - std::strlen(kml_closing)), kml_closing);
    EXPECT_EQ(out.substr(doc.size()),
              prompt + "KML document written to " + dir.file("flight.kml") + "\n" + prompt + "\n");
    EXPECT_EQ(read_text_file(dir.file("flight.kml")), doc);

    // The first record and an empty one, as written.
    EXPECT_NE(doc.find("<coordinates>\n-104.835388,39.776131,01610 <!-- :6,  :t:20 -->\n"), std::string::npos)
        << doc.substr(std::strlen(kml_header) - 14, 200);
    EXPECT_NE(doc.find("\n<!-- 208: ff ff ff ff -->\n"), std::string::npos);

    sim.stop();
    size_t j_frames = 0;
    for (const auto& f : sim.frames())
        j_frames += f[0] == 'J';
    EXPECT_EQ(j_frames, 2u * 3 * 630);
    std::vector<point> flight = logged_flight(sim.unit.i2c);
    ASSERT_EQ(flight.size(), 40u);

    std::vector<point> got;
    std::istringstream csv(
        command_output("gpsbabel -t -i kml -f '" + dir.file("flight.kml") + "' -o unicsv -F - 2>&1"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "No,Latitude,Longitude,Altitude\r");
    while (std::getline(csv, line)) {
        point p{};
        int no = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%lf,%lf,%lf", &no, &p.lat, &p.lon, &p.alt), 4) << line;
        got.push_back(p);
    }
    expect_points(got, flight, "gpsbabel");

    std::string info = command_output("ogrinfo -ro -al -q '" + dir.file("flight.kml") + "' 2>&1");
    const std::string geometry = "MULTILINESTRING Z ((";
    size_t at = info.find(geometry);
    ASSERT_NE(at, std::string::npos) << info;
    at += geometry.size();
    std::istringstream coords(info.substr(at, info.find(')', at) - at));
    got.clear();
    std::string tuple;
    while (std::getline(coords, tuple, ',')) {
        point p{};
        ASSERT_EQ(std::sscanf(tuple.c_str(), "%lf %lf %lf", &p.lon, &p.lat, &p.alt), 3) << tuple;
        got.push_back(p);
    }
    expect_points(got, flight, "ogrinfo");
}

TEST_F(service_fixture, TrackExportRecordForms)
{
    // A position, all zeros, erased memory,
    // a longitude of 150 degrees west that must stay west,
    // and a latitude of 95 degrees that lies off the globe.
    const unsigned char records[][13] = {
        {122, 25, 12, 34, 37, 46, 56, 78, 12, 34, 56, 7, 21},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {150, 30, 0, 0, 10, 0, 0, 0, 8, 5, 3, 200, 250},
        {100, 0, 0, 0, 95, 0, 0, 0, 1, 2, 3, 4, 5},
    };
    std::string memory(sim_i2c_size, '\xff');
    std::memcpy(&memory[0], records, sizeof records);
    write_text_file(dir.file("log.bin"), memory);
    sim_options o;
    o.i2c_file = dir.file("log.bin");
    start(o);
    std::string doc = run("+");
    std::string body = doc.substr(std::strlen(kml_header), 300);
    EXPECT_EQ(body.substr(0, body.find("<!-- 41:")),
              "-122.418724,37.776131,123456 <!-- :7,  :t:21 -->\n"
              "<!-- d: 0 0 0 0 -->\n"
              "<!-- 1a: ff ff ff ff -->\n"
              "-150.500000,10.000000,80503 <!-- :200,  :t:250 -->\n"
              "<!-- 34: 64 0 0 0 -->\n");
}

size_t memory_reads(const std::vector<std::string>& frames, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i)
        n += frames[i][0] == 'J';
    return n;
}

// Whatever the user names, + writes that and nothing else: a file whole or not
// at all, a link's target, a device or FIFO directly; a directory is refused.
TEST_F(service_fixture, TrackExportHostileNames)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX links, FIFOs, devices and file systems";
    start();
    std::string doc = run("+");
    doc = doc.substr(0, doc.find(prompt));
    ASSERT_NE(doc.find("</kml>"), std::string::npos);
    const std::string d = dir.path + "/";
    const std::string long_folder = std::string(150, 'd');
    const std::string long_name = long_folder + "/" + std::string(140, 'n') + " of a long flight.kml";
    const std::string entry250 = std::string(246, 'e') + ".kml";
    bool as_root = geteuid() == 0;
    bool have_full = as_root && mknod((d + "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    if (have_full) {
        // A node the device rules refuse to open is no device to write to.
        int fd = open((d + "full").c_str(), O_WRONLY);
        have_full = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    std::filesystem::create_directory(d + "small");
    bool have_small = as_root && mount("tmpfs", (d + "small").c_str(), "tmpfs", 0, "size=4k") == 0;
    std::string fifo_got;
    std::thread fifo_reader;
    struct row {
        const char* what;
        std::function<void()> setup;
        std::string typed;     // after the '+'
        std::string target;    // the one entry that may change; "" when none
        std::string expected;  // its bytes afterwards, when it is a file
        std::string message;   // "": the document was written
        bool reads_log;        // the log is read from the unit
        bool possible = true;
    } rows[] = {
        {"spaces in the name", nullptr, d + "my Flight.kml", d + "my Flight.kml", doc, "", true},
        {"blanks after the name are dropped", nullptr, d + "trail.kml \t ", d + "trail.kml", doc, "", true},
        {"blanks before the name are dropped", nullptr, "   " + d + "lead.kml", d + "lead.kml", doc, "", true},
        {"300 characters", [&] { std::filesystem::create_directory(d + long_folder); }, d + long_name, d + long_name,
         doc, "", true},
        {"a folder entry of 250 characters", nullptr, d + entry250, d + entry250, doc, "", true},
        {"a regular file is replaced whole", [&] { write_text_file(d + "old.kml", "old"); }, d + "old.kml",
         d + "old.kml", doc, "", true},
        {"a symbolic link: its target is replaced, the link stays",
         [&] {
             write_text_file(d + "real.kml", "old");
             ASSERT_EQ(symlink("real.kml", (d + "link.kml").c_str()), 0);
         },
         d + "link.kml", d + "real.kml", doc, "", true},
        {"a link planted where the temporary file would be",
         [&] {
             write_text_file(d + "victim", "precious");
             ASSERT_EQ(symlink("victim", (d + "out.kml.part").c_str()), 0);
         },
         d + "out.kml", d + "out.kml", doc, "", true},
        {"a FIFO is written directly",
         [&] {
             ASSERT_EQ(mkfifo((d + "pipe.kml").c_str(), 0600), 0);
             fifo_reader = std::thread([&] {
                 int r = open((d + "pipe.kml").c_str(), O_RDONLY);
                 char buf[4096];
                 ssize_t n;
                 while (r >= 0 && (n = read(r, buf, sizeof buf)) > 0)
                     fifo_got.append(buf, static_cast<size_t>(n));
                 if (r >= 0)
                     close(r);
             });
         },
         d + "pipe.kml", "", "", "", true},
        {"a directory is refused", [&] { std::filesystem::create_directory(d + "dir.kml"); }, d + "dir.kml", "", "",
         "+: cannot write " + d + "dir.kml: Is a directory\n", false},
        {"a folder that does not exist", nullptr, d + "no/such.kml", "", "",
         "+: cannot write " + d + "no/such.kml: No such file or directory\n", false},
        {"a name of 5000 characters", nullptr, d + std::string(5000, 'x'), "", "",
         "+: the file name is longer than 4095 characters; nothing written\n", false},
        {"a full device is written directly and stays a device", nullptr, d + "full", "", "",
         "+: cannot write " + d + "full: No space left on device\n", true, have_full},
        {"a full file system: the old file stays whole", [&] { write_text_file(d + "small/t.kml", "old"); },
         d + "small/t.kml", "", "", "+: cannot write " + d + "small/t.kml: No space left on device\n", true,
         have_small},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.possible) {
            std::printf("(skipped: %s: needs root and a system that allows it)\n", r.what);
            continue;
        }
        if (r.setup)
            r.setup();
        auto before = folder_state(dir.path);
        size_t sent_before = sim.unit.frames.size();
        std::string out = run("+" + r.typed + "\n", "", r.message.empty() ? 0 : 1);
        if (fifo_reader.joinable()) {
            // Lets a reader still waiting for a writer go, should the program never open it.
            int w = open((d + "pipe.kml").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
            fifo_reader.join();
            EXPECT_EQ(fifo_got, doc);
        }
        std::string name = r.typed.substr(r.typed.find_first_not_of(' '));
        name = name.substr(0, name.find_last_not_of(" \t") + 1);
        EXPECT_EQ(out, (r.message.empty() ? "KML document written to " + name + "\n" : r.message) + prompt + "\n");
        EXPECT_EQ(memory_reads(sim.unit.frames, sent_before), r.reads_log ? 3u * 630 : 0u);
        auto after = folder_state(dir.path);
        if (!r.target.empty()) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(r.target)));
            EXPECT_TRUE(read_text_file(r.target) == r.expected) << "the named file holds the document";
            after.erase(r.target);
            before.erase(r.target);
        }
        EXPECT_EQ(after, before) << "only the named file changed";
    }
    if (have_small)
        umount(dir.file("small").c_str());
}

// Interrupted during +NAME, the program leaves no file behind, releases the
// port and ends its last line, then ends as the signal ends it.
TEST_F(service_fixture, InterruptedExportLeavesNothing)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir out_dir;
        pty_peer peer;
        auto unit = [&](int pid) {
            // The status query comes once the temporary file exists; it gets
            // no reply, so the program waits for one.
            char c = 0;
            while (c != '?') {
                pollfd pf{peer.master, POLLIN, 0};
                if (poll(&pf, 1, 20000) <= 0 || read(peer.master, &c, 1) != 1) {
                    ADD_FAILURE() << "no status query";
                    break;
                }
            }
            kill(pid, sig);
        };
        run_request req{.args = {peer.path, fw}, .input = "+" + out_dir.file("flight.kml") + "\n", .timeout_s = 30};
        req.script = unit;
        run_result r = run_torvanel(req);
        EXPECT_EQ(r.signal, sig);
        ASSERT_GE(r.out.size(), prompt.size() + 1);
        EXPECT_EQ(r.out.substr(r.out.size() - prompt.size() - 1), prompt + "\n") << "the last line is ended";
        EXPECT_TRUE(std::filesystem::is_empty(out_dir.path)) << "no temporary file is left";
        int exclusive = 1;
        ASSERT_EQ(ioctl(peer.slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "the port's exclusive flag is cleared";
    }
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
    EXPECT_EQ(r.out, "torvanel: writing standard output failed: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    sim.stop();
    EXPECT_EQ(memory_reads(sim.unit.frames, 0), 3u * 630) << "the export ran to its end";
}

TEST_F(service_fixture, TrackExportToAFileThatCannotBeWritten)
{
    start();
    std::string out = run("+" + dir.file("no/such/dir.kml"), "", 1);
    EXPECT_EQ(out, "+: cannot write " + dir.file("no/such/dir.kml") + ": No such file or directory\n" + prompt + "\n");
    sim.stop();
    EXPECT_TRUE(sim.frames().empty());
}

std::string dump_lines(const std::uint8_t* page)
{
    std::string out = "\n";
    char line[64];
    unsigned sum = 0;
    for (int i = 0; i < 64; ++i) {
        std::snprintf(line, sizeof line, "%x\n", static_cast<int>(static_cast<signed char>(page[i])));
        out += line;
        sum += page[i];
    }
    std::snprintf(line, sizeof line, "Check is %x, actual check is %x\n",
                  static_cast<int>(static_cast<signed char>(sum)), static_cast<int>(static_cast<signed char>(sum)));
    return out + line;
}

TEST_F(service_fixture, DumpThenWriteTheFirstPage)
{
    std::vector<unsigned char> low(128);
    for (int i = 0; i < 128; ++i)
        low[i] = static_cast<unsigned char>(i * 37 + 5);
    low[64] = 0x80;
    low[65] = 0x7F;
    write_text_file(dir.file("flash.hex"), hex_records(0, low) + ":00000001FF\n");
    sim_options o;
    o.flash_hex = dir.file("flash.hex");
    o.gps_delay_ms = 60000;
    sim.start(o);
    std::vector<std::uint8_t> page0(sim.unit.flash, sim.unit.flash + 64),
        page1(sim.unit.flash + 64, sim.unit.flash + 128);
    // The R after the Z reads the new first page: a K that the Z left unread would
    // be taken as the page's first byte.
    run_result r =
        run_torvanel({.args = {sim.port(), fw}, .input = "Z C R Z R", .power_on_prompt = &sim.unit, .timeout_s = 60});
    EXPECT_EQ(r.status, 1) << "the refused Z is a failed command";
    std::string out = r.out.substr(r.out.find(prompt));
    EXPECT_EQ(out.rfind(prompt + "Z: no page has been read with R yet; nothing written\n" + prompt, 0), 0u) << out;
    size_t dumps = out.find("\n\n", out.find("update the image."));
    ASSERT_NE(dumps, std::string::npos);
    EXPECT_EQ(out.substr(dumps + 2), prompt + dump_lines(page0.data()) + dump_lines(page1.data()) + prompt + prompt +
                                         dump_lines(page1.data()) + dump_lines(page1.data()) + prompt + "\n");
    EXPECT_NE(out.find("\n7f\n"), std::string::npos);
    EXPECT_NE(out.find("\nffffff80\n"), std::string::npos);
    sim.stop();
    EXPECT_EQ(std::memcmp(sim.unit.flash, page1.data(), 64), 0) << "word 0 now holds the page from word 0x20";
    std::vector<std::string> frames = sim.frames();
    ASSERT_EQ(frames.size(), 6u) << "the refused Z sends nothing";
    unsigned sum = 0;
    for (unsigned char c : page1)
        sum += c;
    std::string check = hex_of({static_cast<unsigned char>(sum)});
    EXPECT_EQ(frames, (std::vector<std::string>{"B", "R 000000", "R 200020", "W 0000" + hex_of(page1) + check,
                                                "R 000000", "R 200020"}));
}

TEST_F(service_fixture, RestartAndText)
{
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
    std::string text = "Marlisk GPS firmware 105                ";
    std::string expected = "Reading text from deviceget_cmd_l\nLen is 40\n";
    char line[80];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(line, sizeof line, "Got a char, i is %x c is %x:%c\n", i, text[i], text[i]);
        expected += line;
    }
    EXPECT_EQ(out, expected + "Retstr is " + text + " \n" + prompt + "\n");
}

TEST_F(service_fixture, MonitorCopiesEveryByte)
{
    pty_peer peer;
    std::string bytes(
        "\x00"
        "a\nb\rc\xff"
        "end",
        10);
    // Sent once the program waits in M: bytes from before it started are dropped.
    run_request req{.args = {peer.path, fw}, .input = "M", .stop_at = "end", .timeout_s = 30};
    bool sent = false;
    run_result r = run_torvanel(req, [&](const std::string& out) {
        if (!sent && out.find(prompt) != std::string::npos) {
            peer.send(bytes);
            sent = true;
        }
    });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.substr(r.out.rfind(prompt) + prompt.size()), bytes);
}

}  // namespace

namespace {

double cpu_seconds_of_children()
{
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
    o.hangup_after = 1;
    start(o);
    double before = cpu_seconds_of_children();
    run_result r = run_torvanel({.args = {sim.port(), fw}, .input = "1 M", .timeout_s = 2});
    double used = cpu_seconds_of_children() - before;
    EXPECT_TRUE(r.timed_out) << r.out;
    EXPECT_LT(used, 0.5) << "processor seconds used in two seconds on a lost port";
}

}  // namespace
