// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/track_export.h"

#include "base/console_output.h"
#include "base/files.h"
#include "base/formatted_text.h"
#include "base/program_end.h"
#include "protocol/frames.h"
#include "protocol/queries.h"
#include "service/i2c_memory.h"
#include "service/output_file.h"
#include "service/track_formats.h"
#include "service/track_summary.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

void kml_begin(std::string* doc)
{
    doc->append(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://earth.google.com/kml/2.0\">\n"
        "<Placemark>\n"
        "  <name>gps</name>\n"
        "  <Style id=\"khStyle690\">\n"
        "    <LineStyle id=\"khLineStyle694\">\n"
        "       <color>ff00ffff</color>\n"
        "       <width>4</width>\n"
        "    </LineStyle>\n"
        "  </Style>\n"
        "<MultiGeometry id=\"khMultiGeometry697\">\n"
        "<LineString id=\"khLineString698\">\n"
        "<tessellate>1</tessellate>\n"
        "<altitudeMode>absolute</altitudeMode>\n"
        "<coordinates>\n");
}

void kml_end(std::string* doc)
{
    doc->append(
        "      </coordinates>\n"
        "    </LineString>\n"
        "  </MultiGeometry>\n"
        "</Placemark>\n"
        "</kml>\n\n\n");
}

void gpx_begin(std::string* doc)
{
    doc->append(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"torvanel\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
        "<trk>\n"
        "  <name>gps</name>\n"
        "  <trkseg>\n");
}

void gpx_end(std::string* doc)
{
    doc->append(
        "  </trkseg>\n"
        "</trk>\n"
        "</gpx>\n");
}

log_record decode_log_record(const unsigned char* r)
{
    log_record d{};
    d.lon_degrees = r[0];
    d.lon_minutes = r[1];
    d.lon_hundredths = r[2];
    d.lon_ten_thousandths = r[3];
    d.lat_degrees = r[4];
    d.lat_minutes = r[5];
    d.lat_hundredths = r[6];
    d.lat_ten_thousandths = r[7];
    for (int i = 0; i < 3; ++i)
        d.altitude_digits[i] = r[8 + i];
    d.comment_value = r[11];
    d.comment_t_value = r[12];
    bool erased = true;
    bool cleared = true;
    for (int i = 0; i < log_record_size; ++i) {
        erased = erased && r[i] == 0xFF;
        cleared = cleared && r[i] == 0;
    }
    d.blank = erased || cleared;
    return d;
}

bool record_position(const log_record& r, log_point* p)
{
    // Degrees and minutes in whole, hundredths and ten-thousandths of a
    // minute; the logged longitude is west.
    double lon_d =
        (-r.lon_degrees) - ((r.lon_hundredths * 0.01 + r.lon_ten_thousandths * 0.0001) + r.lon_minutes) * (1.0 / 60);
    double lat_d =
        ((r.lat_hundredths * 0.01 + r.lat_ten_thousandths * 0.0001) + r.lat_minutes) * (1.0 / 60) + r.lat_degrees;
    float lon = static_cast<float>(lon_d);
    float lat = static_cast<float>(lat_d);
    // A record is left out only when it holds no position: erased (all 0xFF)
    // or cleared (all 0), 0 and 0 exactly, or off the globe. Degrees 0 are a
    // position: the meridian runs through London, Le Havre and Valencia.
    if (r.blank || (lon_d == 0 && lat_d == 0) || lon < -180 || lon > 180 || lat < -90 || lat > 90)
        return false;
    p->lon = static_cast<double>(lon);
    p->lat = static_cast<double>(lat);
    std::snprintf(p->altitude, sizeof p->altitude, "%d%02d%02d", r.altitude_digits[0], r.altitude_digits[1],
                  r.altitude_digits[2]);
    return true;
}

double point_altitude(const log_point& p)
{
    return std::strtod(p.altitude, nullptr);
}

static void left_out(std::string* doc, int address, const log_record& r)
{
    appendf(doc, "<!-- %x: %x %x %x %x -->\n", address, r.lon_degrees, r.lon_minutes, r.lon_hundredths,
            r.lon_ten_thousandths);
}

void kml_record(std::string* doc, int address, const log_record& r)
{
    log_point p{};
    if (!record_position(r, &p))
        return left_out(doc, address, r);
    appendf(doc, "%f,%f,%s <!-- :%d,  :t:%d -->\n", p.lon, p.lat, p.altitude, r.comment_value, r.comment_t_value);
}

void gpx_record(std::string* doc, int address, const log_record& r)
{
    log_point p{};
    if (!record_position(r, &p))
        return left_out(doc, address, r);
    appendf(doc, "    <trkpt lat=\"%f\" lon=\"%f\"><ele>%s</ele></trkpt> <!-- :%d,  :t:%d -->\n", p.lat, p.lon,
            p.altitude, r.comment_value, r.comment_t_value);
}

// The document being made: handed on to `stream` as it grows, or kept whole.
struct track_out {
    const track_format* format = &track_formats[0];
    std::FILE* stream = nullptr;  // nullptr: kept in `doc` until complete
    std::string doc;
    track_log log;  // the records read so far
};

static void hand_on(track_out* t)
{
    if (!t->stream)
        return;
    if (t->stream != stdout)
        flush_console();  // what stdout holds comes first
    std::fwrite(t->doc.data(), 1, t->doc.size(), t->stream);
    t->doc.clear();
}

// The records read so far, on a terminal: one line rewritten in place a few
// times a second, ended once all are read. The 630 records take about 26 s
// at 9600 baud, with nothing else to show.
static void show_progress(int done, std::chrono::steady_clock::time_point* next)
{
    auto now = std::chrono::steady_clock::now();
    if (done != log_records && now < *next)
        return;
    *next = now + std::chrono::milliseconds(250);
    std::printf("\rreading the position log: %d of %d records%s", done, log_records, done == log_records ? "\n" : "");
}

// What the first failed exchange gave (after its message), else outcome::done.
static outcome write_log(unit_link& link, track_out* t, bool progress)
{
    if (t->format->begin)
        t->format->begin(&t->doc);
    hand_on(t);
    std::chrono::steady_clock::time_point next{};
    if (progress)
        show_progress(0, &next);
    await_memory_reply(link);
    for (int n = 0; n < log_records; ++n) {
        int a = n * log_record_size;
        // The record's 13 bytes come from three blocks of eight: at a, at a
        // + 8 (its bytes 8 to 11) and at a + 12 (its byte 12).
        unsigned char r[log_record_size + 11];
        for (int from : {0, 8, 12})
            if (outcome o = mem_read_block(link, a + from, r + from); o != outcome::done)
                return o;
        t->log.push_back(decode_log_record(r));
        if (t->format->record)
            t->format->record(&t->doc, a, t->log.back());
        hand_on(t);
        if (progress)
            show_progress(n + 1, &next);
    }
    t->format->end(&t->doc, t->log);
    hand_on(t);
    return outcome::done;
}

outcome export_track(unit_link& link, const std::string& name, const std::string& firmware_identity)
{
    track_out t;
    if (name.empty()) {
        t.stream = stdout;
        outcome o = wait_for_status(link);
        return o != outcome::done ? o : write_log(link, &t, false);
    }
    t.format = &track_format_of(name);
    output_file f;
    if (!open_output_file(link.port, firmware_identity, name, &f))
        return outcome::refused;
    if (f.route == route_stream)
        t.stream = f.out;
    outcome o = wait_for_status(link);
    if (o == outcome::done)
        o = write_log(link, &t, !t.stream && console_is_terminal());
    if (!finish_output_file(&f, o != outcome::done ? nullptr : &t.doc))
        return o != outcome::done ? o : outcome::refused;
    // The name the file has: Windows drops a trailing dot or space.
    std::string written = name_as_written(name.c_str());
    std::printf("%s document written to %s%s\n", t.format->label, written.c_str(),
                written == name ? "" : " (the system dropped the trailing dot or space of the name)");
    // A document on standard output stays as it is, with nothing after it.
    if (t.stream != stdout)
        std::printf("%s\n", track_summary(t.log).c_str());
    return outcome::done;
}
