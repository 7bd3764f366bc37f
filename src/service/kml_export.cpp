/*
 * Turns the unit's position log into a KML line string, reading it over the link and printing each
 * record as it arrives, so the document is never held whole in memory here. export_track picks the
 * destination and waits for the unit's status first; write_log then frames the records with
 * kml_begin and kml_end and has kml_record decode each one. A lost reply ends the loop at once,
 * and its false return travels up as an incomplete document.
 */
#include "service/kml_export.h"

#include "base/program_end.h"
#include "service/i2c_memory.h"
#include "service/output_file.h"
#include "update/device_check.h"
#include "update/frames.h"

#include <cstdio>
#include <string>

void kml_begin(std::FILE* out)
{
    std::fputs(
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
        "<coordinates>\n",
        out);
}

void kml_end(std::FILE* out)
{
    std::fputs(
        "      </coordinates>\n"
        "    </LineString>\n"
        "  </MultiGeometry>\n"
        "</Placemark>\n"
        "</kml>\n\n\n",
        out);
}

void kml_record(std::FILE* out, int address, const unsigned char* r)
{
    // Degrees and minutes in whole, hundredths and ten-thousandths of a
    // minute; the logged longitude is west.
    double lon_d = (-r[0]) - ((r[2] * 0.01 + r[3] * 0.0001) + r[1]) * (1.0 / 60);
    // No byte carries a sign, so latitude is zero or north: bytes 48, 51, 30, 0 give 51.30
    // minutes, 51.30 / 60 = 0.855, hence 48.855.
    double lat_d = ((r[6] * 0.01 + r[7] * 0.0001) + r[5]) * (1.0 / 60) + r[4];
    float lon = static_cast<float>(lon_d);
    float lat = static_cast<float>(lat_d);
    // A record is left out only when it holds no position: erased (all 0xFF)
    // or cleared (all 0), 0 and 0 exactly, or off the globe. Degrees 0 are a
    // position: the meridian runs through London, Le Havre and Valencia.
    bool erased = true;
    bool cleared = true;
    for (int i = 0; i < log_record_size; ++i) {
        erased = erased && r[i] == 0xFF;
        cleared = cleared && r[i] == 0;
    }
    // The zero test uses the doubles, the range test the rounded floats: a longitude 0.0001 minute
    // past 180 rounds to 180 and is kept.
    if (erased || cleared || (lon_d == 0 && lat_d == 0) || lon < -180 || lon > 180 || lat < -90 || lat > 90) {
        std::fprintf(out, "<!-- %x: %x %x %x %x -->\n", address, r[0], r[1], r[2], r[3]);
        return;
    }
    // KML wants longitude first. The altitude bytes are joined as digits, not added: 1, 2, 3 print
    // as 10203.
    std::fprintf(out, "%f,%f,%d%02d%02d <!-- :%d,  :t:%d -->\n", static_cast<double>(lon), static_cast<double>(lat),
                 r[8], r[9], r[10], r[11], r[12]);
}

// False when a reply was lost (after a message).
static bool write_log(std::FILE* out)
{
    kml_begin(out);
    await_memory_reply();
    for (int n = 0; n < log_records; ++n) {
        // Records lie back to back from address 0; the last, number 629, starts at 8177.
        int a = n * log_record_size;
        int v[8];
        unsigned char r[log_record_size];
        if (!mem_read_block(a, v))
            return false;
        for (int i = 0; i < 8; ++i)
            r[i] = static_cast<unsigned char>(v[i]);
        if (!mem_read_block(a + 8, v))
            return false;
        for (int i = 0; i < 4; ++i)
            r[8 + i] = static_cast<unsigned char>(v[i]);
        if (!mem_read_block(a + 12, v))
            return false;
        r[12] = static_cast<unsigned char>(v[0]);
        kml_record(out, a, r);
    }
    kml_end(out);
    return true;
}

void export_track(const std::string& name)
{
    if (name.empty()) {
        if (!wait_for_status() || !write_log(stdout))
            note_command_failed();
        return;
    }
    output_file f;
    if (!open_output_file(name, &f))
        return;
    // The log is read only after the status wait succeeds, but the file is finished either way,
    // since it is already open.
    bool complete = wait_for_status() && write_log(f.out);
    if (finish_output_file(&f, complete))
        std::printf("KML document written to %s\n", name.c_str());
}
