// SPDX-License-Identifier: GPL-2.0-or-later
// The export of the position log (+), through the real binary on the simulated
// unit, and the documents as real readers load them.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the + command against the simulated unit and checks its KML and GPX output as text, by the
// frames the simulator saw, and by loading the files with gpsbabel and ogrinfo. What a reader
// prints is parsed into a list of points, west longitude negative, and expect_points holds it
// against the flight decoded straight from the simulated memory, or against literals. The
// simulator is started before the program and stopped before its frames are counted. The last two
// tests turn to where the output goes: a terminal, a pipe and a full device.
struct point {
    double lon, lat, alt;
};

// The flight as the unit logged it: degrees and minutes, west longitude.
std::vector<point> logged_flight(const std::uint8_t* m)
{
    // Covers 630 slots of 13 bytes, so m must point to at least 8190 bytes. A slot that begins
    // with 0xFF adds no point, so an index in the result is not a slot number.
    std::vector<point> out;
    for (int n = 0; n < 630; ++n) {
        const std::uint8_t* r = m + 13 * n;
        if (r[0] == 0xFF)
            continue;
        // Minutes come as whole, hundredths and ten-thousandths, a byte each: 122, 25, 12, 34 is
        // 122 + 25.1234 / 60 = 122.418723, negated for west. Altitude bytes 12, 34, 56 make 120000
        // + 3400 + 56 = 123456.
        out.push_back({-(r[0] + (r[1] + r[2] / 100.0 + r[3] / 10000.0) / 60),
                       r[4] + (r[5] + r[6] / 100.0 + r[7] / 10000.0) / 60, r[8] * 10000.0 + r[9] * 100 + r[10]});
    }
    return out;
}

// The tolerance on degrees, about two metres, takes in small differences in the exported text:
// 122.418723 in the log stands as 122.418724 in the document. Altitudes are whole numbers and must
// match exactly.
void expect_points(const std::vector<point>& got, const std::vector<point>& want, const char* reader)
{
    SCOPED_TRACE(reader);
    // Fatal, because the loop indexes want by the length of got. It leaves only this function; the
    // calling test goes on.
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
    // pclose waits for the program and returns its wait status, so 0 means a normal exit with code
    // 0.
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

// The track as gpsbabel reads it from `file` in its `format`.
std::vector<point> gpsbabel_points(const std::string& format, const std::string& file)
{
    std::vector<point> got;
    // -t asks for tracks, and unicsv gives one line per point after a header. With 2>&1 a warning
    // printed first would take the header's place and fail the check below.
    std::istringstream csv(command_output("gpsbabel -t -i " + format + " -f '" + file + "' -o unicsv -F - 2>&1"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "No,Latitude,Longitude,Altitude\r");
    while (std::getline(csv, line)) {
        point p{};
        int no = 0;
        // EXPECT, since a fatal ASSERT cannot stand in a function that returns a value.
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
    // Lives outside the loop because ogrinfo spreads one feature over several lines: the elevation
    // is stored when its line comes, and the POINT line, longitude first, completes the point.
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
    std::string out = run("+\n+" + dir.file("flight.kml") + "\n+" + dir.file("flight.Gpx"));
    std::string doc = out.substr(0, out.find(prompt));
    ASSERT_EQ(doc.rfind(kml_header, 0), 0u) << doc.substr(0, 400);
    ASSERT_GE(doc.size(), std::strlen(kml_closing));
    EXPECT_EQ(doc.substr(doc.size() - std::strlen(kml_closing)), kml_closing);
    // After a document written to a file, one line sums the flight up.
    const std::string& summary = builtin_flight_summary;
    EXPECT_EQ(out.substr(doc.size()), prompt + "KML document written to " + dir.file("flight.kml") + "\n" + summary +
                                          prompt + "GPX document written to " + dir.file("flight.Gpx") + "\n" +
                                          summary + prompt + "\n");
    EXPECT_EQ(read_text_file(dir.file("flight.kml")), doc);

    // The first record and an empty one, as written.
    EXPECT_NE(doc.find("<coordinates>\n-104.835388,39.776131,01610 <!-- :6,  :t:20 -->\n"), std::string::npos)
        << doc.substr(std::strlen(kml_header) - 14, 200);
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
    EXPECT_EQ(j_frames, 3u * 3 * 630);
    std::vector<point> flight = logged_flight(sim.unit.i2c);
    ASSERT_EQ(flight.size(), 40u);

    expect_points(gpsbabel_points("kml", dir.file("flight.kml")), flight, "gpsbabel, KML");
    expect_points(gpsbabel_points("gpx", dir.file("flight.Gpx")), flight, "gpsbabel, GPX");
    expect_points(ogr_gpx_points(dir.file("flight.Gpx")), flight, "ogrinfo, GPX");

    std::string info = command_output("ogrinfo -ro -al -q '" + dir.file("flight.kml") + "' 2>&1");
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

// The ground track of the tricky records, as their readers must find it.
const std::vector<point> tricky_track = {{-122.418724, 37.776131, 123456},
                                         {-150.5, 10, 80503},
                                         {-5.0 / 60, 51.5, 10203},
                                         {0, 51 + 28.4 / 60, 10204},
                                         {-78.5, 0, 10205}};

TEST_F(service_fixture, TrackExportRecordForms)
{
    start_with_tricky_records();
    std::string out = run("+\n+" + dir.file("log.kml"));
    std::string doc = out.substr(0, out.find(prompt));
    std::string body = doc.substr(std::strlen(kml_header), 600);
    EXPECT_EQ(body.substr(0, body.find("<!-- 75:")),
              "-122.418724,37.776131,123456 <!-- :7,  :t:21 -->\n"
              "<!-- d: 0 0 0 0 -->\n"
              "<!-- 1a: ff ff ff ff -->\n"
              "-150.500000,10.000000,80503 <!-- :200,  :t:250 -->\n"
              "<!-- 34: 64 0 0 0 -->\n"
              "-0.083333,51.500000,10203 <!-- :4,  :t:5 -->\n"
              "0.000000,51.473331,10204 <!-- :4,  :t:6 -->\n"
              "-78.500000,0.000000,10205 <!-- :4,  :t:7 -->\n"
              "<!-- 68: 0 0 0 0 -->\n");
    // A reader of the file sees the five positions and nothing of the rest.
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
    expect_points(got, tricky_track, "gpsbabel");
}

// The points of every POINT Z and the first LINESTRING Z that ogrinfo
// shows of a file.
void ogr_geometries(const std::string& file, std::vector<point>* points, std::vector<point>* line)
{
    std::istringstream info(command_output("ogrinfo -ro -al -q '" + file + "' 2>&1"));
    std::string text;
    while (std::getline(info, text)) {
        point p{};
        if (std::sscanf(text.c_str(), "  POINT Z (%lf %lf %lf)", &p.lon, &p.lat, &p.alt) == 3)
            points->push_back(p);
        const std::string geometry = "  LINESTRING Z (";
        if (text.rfind(geometry, 0) != 0 || !line->empty())
            continue;
        std::istringstream coords(text.substr(geometry.size(), text.find(')') - geometry.size()));
        std::string tuple;
        while (std::getline(coords, tuple, ',')) {
            EXPECT_EQ(std::sscanf(tuple.c_str(), "%lf %lf %lf", &p.lon, &p.lat, &p.alt), 3) << tuple;
            line->push_back(p);
        }
    }
}

// The format comes from the name's ending, in any case, as the system writes
// the name; any other ending keeps KML. CSV and GeoJSON are read back by
// gpsbabel and ogrinfo, with the tricky records left out.
TEST_F(service_fixture, TrackExportFormatByEnding)
{
    start_with_tricky_records();
    // On Windows "log2.csv." is written as log2.csv, and is CSV, and the
    // closing line says so; elsewhere the name keeps its dot and gets KML.
    const std::string dotted = windows_build() ? "log2.csv" : "log2.csv.";
    std::string out = run("+" + dir.file("log.CSV") + "\n+" + dir.file("log.geojson") + "\n+" + dir.file("log.txt") +
                          "\n+" + dir.file("log2.csv.") + "\n");
    const std::string summary =
        "5 positions written, 625 empty records left out; first fix 37.776131, -122.418724 (record 0), last fix "
        "0.000000, -78.500000 (record 7); highest 123456 m at 37.776131, -122.418724 (record 0); 26002.98 km along "
        "the ground\n";
    EXPECT_EQ(out, "CSV document written to " + dir.file("log.CSV") + "\n" + summary + prompt +
                       "GeoJSON document written to " + dir.file("log.geojson") + "\n" + summary + prompt +
                       "KML document written to " + dir.file("log.txt") + "\n" + summary + prompt +
                       (windows_build() ? "CSV" : "KML") + " document written to " + dir.file(dotted) +
                       (windows_build() ? " (the system dropped the trailing dot or space of the name)" : "") + "\n" +
                       summary + prompt + "\n");

    std::string csv = read_text_file(dir.file("log.CSV"));
    EXPECT_EQ(csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
              "Latitude,Longitude,Altitude,Record,Byte 11,Byte 12\r\n37.776131,-122.418724,123456,0,7,21\r\n");
    expect_points(gpsbabel_points("unicsv", dir.file("log.CSV")), tricky_track, "gpsbabel, CSV");
    std::vector<point> points, line;
    ogr_geometries(dir.file("log.geojson"), &points, &line);
    expect_points(points, tricky_track, "ogrinfo, GeoJSON points");
    expect_points(line, tricky_track, "ogrinfo, GeoJSON line");
    EXPECT_EQ(read_text_file(dir.file("log.txt")).rfind(kml_header, 0), 0u);
    EXPECT_EQ(read_text_file(dir.file(dotted)).rfind(windows_build() ? "Latitude," : kml_header, 0), 0u);
}

// On a terminal, +NAME counts the records read in one line rewritten in
// place, ended once the document is complete; on a pipe no such line comes,
// and none is mixed into the document when the terminal is its file.
TEST_F(service_fixture, TrackExportCountsRecordsOnATerminal)
{
    if (windows_build())
        GTEST_SKIP() << "a pseudo-terminal as standard output";
    start();
    const std::string name = dir.file("flight.kml");
    const std::string closing = "KML document written to " + name + "\n" + builtin_flight_summary + prompt + "\n";
    // What the terminal shows after the first prompt, up to `end`, for +`typed`.
    auto on_screen = [&](const std::string& typed, const std::string& end) {
        pty_peer screen;
        std::string shown;
        // The terminal is read while the program runs, so that it never fills.
        auto read_screen = [&](int) {
            char buf[4096];
            while (shown.size() < end.size() || shown.compare(shown.size() - end.size(), end.size(), end)) {
                pollfd pf{screen.master, POLLIN, 0};
                ssize_t n = poll(&pf, 1, 120000) == 1 ? read(screen.master, buf, sizeof buf) : -1;
                if (n <= 0)
                    break;
                shown.append(buf, static_cast<size_t>(n));
            }
        };
        run_request req{
            .args = {sim.port(), fw}, .input = "+" + typed + "\n", .timeout_s = 120, .stdout_to = screen.path};
        req.script = read_screen;
        run_result r = run_torvanel(req);
        EXPECT_EQ(r.status, 0) << r.out;
        size_t at = shown.find(prompt);
        EXPECT_NE(at, std::string::npos) << shown;
        return at == std::string::npos ? shown : shown.substr(at + prompt.size());
    };
    std::string after = on_screen(name, closing);
    const std::string line = "\rreading the position log: ";
    ASSERT_EQ(after.rfind(line, 0), 0u) << after;
    int last = -1;
    for (size_t at = 0; at != std::string::npos; at = after.find(line, at + 1)) {
        int count = -1;
        char end[16] = "";
        ASSERT_EQ(std::sscanf(after.c_str() + at + line.size(), "%d of 630 record%15[s\n]", &count, end), 2) << after;
        EXPECT_GT(count, last) << "the count goes up";
        last = count;
    }
    EXPECT_EQ(last, 630);
    EXPECT_EQ(after.substr(after.rfind(line) + line.size()), "630 of 630 records\n" + closing)
        << "the line is ended once the document is complete";

    EXPECT_EQ(run("+" + name), closing) << "on a pipe, only the closing line";

    std::string doc = run("+");
    doc = doc.substr(0, doc.find(prompt));
    ASSERT_NE(doc.find("</kml>"), std::string::npos);
    const std::string to_screen = "KML document written to /dev/stdout\n" + prompt + "\n";
    EXPECT_EQ(on_screen("/dev/stdout", to_screen), doc + to_screen)
        << "the document alone, no count in it and no summary after it";
}

// `+ > /dev/full`: output that was lost is a failure, said once at the end.
TEST_F(service_fixture, LostStandardOutputIsAFailure)
{
    if (windows_build())
        GTEST_SKIP() << "/dev/full";
    start();
    run_request req{.args = {sim.port(), fw}, .input = "+", .timeout_s = 60};
    // Opening this device succeeds, and each write to it fails for lack of space.
    req.stdout_to = "/dev/full";
    run_result r = run_torvanel(req);
    EXPECT_EQ(r.out, "torvanel: writing standard output failed: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    sim.stop();
    // 1890 reads are the full cost of one export, so failed output does not cut the reading short.
    EXPECT_EQ(memory_reads(sim.unit.frames, 0), 3u * 630) << "the export ran to its end";
}

}  // namespace
