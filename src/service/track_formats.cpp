// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/track_formats.h"

#include "base/files.h"
#include "service/flight_picture.h"

#include <cctype>
#include <cstdio>
#include <vector>

void csv_begin(std::string* doc)
{
    doc->append("Latitude,Longitude,Altitude,Record,Byte 11,Byte 12\r\n");
}

void csv_record(std::string* doc, int address, const log_record& r)
{
    log_point p{};
    if (!record_position(r, &p))
        return;
    char line[160];
    std::snprintf(line, sizeof line, "%f,%f,%.0f,%d,%d,%d\r\n", p.lat, p.lon, point_altitude(p),
                  address / log_record_size, r.comment_value, r.comment_t_value);
    doc->append(line);
}

void geojson_end(std::string* doc, const track_log& log)
{
    std::vector<std::string> line;
    std::vector<std::string> features;
    char text[240];
    for (std::size_t n = 0; n < log.size(); ++n) {
        log_point p{};
        if (!record_position(log[n], &p))
            continue;
        std::snprintf(text, sizeof text, "[%f, %f, %.0f]", p.lon, p.lat, point_altitude(p));
        line.push_back(text);
        std::snprintf(text, sizeof text,
                      "  {\"type\": \"Feature\", \"properties\": {\"record\": %zu, \"byte_11\": %d, \"byte_12\": "
                      "%d}, \"geometry\": {\"type\": \"Point\", \"coordinates\": [%f, %f, %.0f]}}",
                      n, log[n].comment_value, log[n].comment_t_value, p.lon, p.lat, point_altitude(p));
        features.push_back(text);
    }
    // A LineString takes two positions or more.
    if (line.size() >= 2) {
        std::string track =
            "  {\"type\": \"Feature\", \"properties\": {\"name\": \"gps\"}, \"geometry\": {\"type\": "
            "\"LineString\", \"coordinates\": [\n";
        for (std::size_t i = 0; i < line.size(); ++i)
            track += "      " + line[i] + (i + 1 < line.size() ? ",\n" : "\n");
        features.insert(features.begin(), track + "  ]}}");
    }
    doc->append("{\"type\": \"FeatureCollection\", \"features\": [\n");
    for (std::size_t i = 0; i < features.size(); ++i)
        doc->append(features[i] + (i + 1 < features.size() ? ",\n" : "\n"));
    doc->append("]}\n");
}

static void kml_row_end(std::string* doc, const track_log&)
{
    kml_end(doc);
}

static void gpx_row_end(std::string* doc, const track_log&)
{
    gpx_end(doc);
}

static void nothing_more(std::string*, const track_log&)
{
}

const track_format track_formats[] = {
    {".kml", "KML", kml_begin, kml_record, kml_row_end},  {".gpx", "GPX", gpx_begin, gpx_record, gpx_row_end},
    {".csv", "CSV", csv_begin, csv_record, nothing_more}, {".geojson", "GeoJSON", nullptr, nullptr, geojson_end},
    {".svg", "SVG", nullptr, nullptr, svg_picture},
};
const std::size_t track_format_count = sizeof track_formats / sizeof track_formats[0];

const track_format& track_format_of(const std::string& name)
{
    std::string written = name_as_written(name);
    for (char& c : written)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const track_format& f : track_formats) {
        std::string ending = f.ending;
        if (written.size() >= ending.size() &&
            written.compare(written.size() - ending.size(), ending.size(), ending) == 0)
            return f;
    }
    return track_formats[0];
}
