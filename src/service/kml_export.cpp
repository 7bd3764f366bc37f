#include "service/kml_export.h"

#include "console/program_end.h"
#include "serial/platform.h"
#include "service/i2c_memory.h"
#include "update/device_check.h"
#include "update/frames.h"

#include <random>
#include <string>

void kml_begin(std::FILE* out)
{
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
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
    std::fputs("      </coordinates>\n"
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
    double lat_d = ((r[6] * 0.01 + r[7] * 0.0001) + r[5]) * (1.0 / 60) + r[4];
    float lon = static_cast<float>(lon_d);
    float lat = static_cast<float>(lat_d);
    // Degrees 0 mark an unwritten record; erased memory (0xFF) lies off the globe.
    if (r[0] == 0 || lon < -180 || lon > 180 || lat < -90 || lat > 90) {
        std::fprintf(out, "<!-- %x: %x %x %x %x -->\n", address, r[0], r[1], r[2], r[3]);
        return;
    }
    std::fprintf(out, "%f,%f,%d%02d%02d <!-- :%d,  :t:%d -->\n", static_cast<double>(lon),
                 static_cast<double>(lat), r[8], r[9], r[10], r[11], r[12]);
}

// False when a reply was lost (after a message).
static bool write_log(std::FILE* out)
{
    kml_begin(out);
    await_memory_reply();
    for (int n = 0; n < log_records; ++n) {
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

// A name beside `target` for its temporary file: the target's own name, then
// a part that changes with each try, so that no one can plant a link where
// the file will be (and the exclusive create refuses one planted anyway).
static std::string temporary_name(const std::string& target, unsigned attempt)
{
    static std::random_device entropy;
    size_t slash = target.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The whole name must stay within the 255 characters a folder entry takes.
    constexpr size_t entry_max = 255, suffix = 14;
    if (base.size() > entry_max - suffix)
        base.resize(entry_max - suffix);
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%08x.part", (entropy() ^ attempt * 0x9e3779b9u));
    return folder + base + tag;
}

static void report_not_written(const std::string& name, const char* why)
{
    std::printf("+: cannot write %s: %s\n", name.c_str(), why);
    note_command_failed();
}

// Flushes and closes `out`. False, with the system's words in `reason`, when
// not all of the document reached the file.
static bool close_output(std::FILE* out, std::string* reason)
{
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (!written)
        *reason = last_system_error();
    if (std::fclose(out) != 0 && written) {
        written = false;
        *reason = last_system_error();
    }
    return written;
}

// Writes the log to a device or FIFO named by the user: directly, as no
// temporary file can stand in for it.
static void export_to_special(const std::string& name, const std::string& path)
{
    flush_console();  // a FIFO's open waits for its reader
    std::FILE* out = file_open_existing(path.c_str());
    if (!out)
        return report_not_written(name, last_system_error());
    if (!wait_for_status()) {
        std::fclose(out);
        note_command_failed();
        return;
    }
    bool complete = write_log(out);
    std::string reason;
    bool flushed = close_output(out, &reason);
    if (!complete)
        return note_command_failed();
    if (!flushed)
        return report_not_written(name, reason.c_str());
    std::printf("KML document written to %s\n", name.c_str());
}

// Writes the log through a temporary file of its own in the target's folder,
// renamed over the target once complete: the target is whole or untouched.
static void export_to_file(const std::string& name, const std::string& path)
{
    std::string partial;
    std::FILE* out = nullptr;
    for (unsigned attempt = 0; !out && attempt < 100; ++attempt) {
        partial = temporary_name(path, attempt);
        bool taken = false;
        out = file_create_new(partial.c_str(), &taken);
        if (!out && !taken)
            return report_not_written(name, last_system_error());
    }
    if (!out)
        return report_not_written(name, "no free name for its temporary file");
    if (!set_temporary_file(partial.c_str())) {
        std::fclose(out);
        file_remove(partial.c_str());
        return report_not_written(name, "the name is too long");
    }
    bool complete = wait_for_status() && write_log(out);
    std::string reason;
    bool written = close_output(out, &reason);
    if (complete && written && !file_replace(partial.c_str(), path.c_str())) {
        written = false;
        reason = last_system_error();
    }
    if (!complete || !written) {
        file_remove(partial.c_str());
        set_temporary_file(nullptr);
        if (complete)
            return report_not_written(name, reason.c_str());
        return note_command_failed();
    }
    set_temporary_file(nullptr);
    std::printf("KML document written to %s\n", name.c_str());
}

void export_track(const std::string& name)
{
    if (name.empty()) {
        if (!wait_for_status() || !write_log(stdout))
            note_command_failed();
        return;
    }
    // A link is followed, so that its target is written and the link stays.
    std::string path = file_link_target(name);
    file_kind kind = file_absent;
    if (!file_kind_of(path.c_str(), &kind))
        return report_not_written(name, last_system_error());
    switch (kind) {
    case file_directory: {
        // Refused with the system's own words for writing to it.
        std::FILE* out = file_open_existing(path.c_str());
        const char* why = out ? "it is a directory" : last_system_error();
        if (out)
            std::fclose(out);
        return report_not_written(name, why);
    }
    case file_special: return export_to_special(name, path);
    case file_absent:
    case file_regular: return export_to_file(name, path);
    }
}
