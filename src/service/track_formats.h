// SPDX-License-Identifier: GPL-2.0-or-later
// The documents + writes the position log as, one row each: the ending of
// the file's name that selects it and how its document begins, takes each
// record and ends. A row that needs the whole track (a picture, a line drawn
// from the fixes) takes the decoded records at its end.
#pragma once

#include "service/track_export.h"

#include <cstddef>
#include <string>

struct track_format {
    /// The ending of the name that selects the row, in lower case; any case matches.
    const char* ending;
    /// The format's name, as "KML document written to NAME" gives it.
    const char* label;
    /// Appends what comes before the records; nullptr: nothing.
    void (*begin)(std::string* doc);
    /// Appends one record, as it is read; nullptr: the row takes them at its end.
    void (*record)(std::string* doc, int address, const log_record& r);
    /// Appends the end, with every record of the log.
    void (*end)(std::string* doc, const track_log& log);
};

/// The rows; the first, KML, is also the format of every other name and of
/// standard output.
extern const track_format track_formats[];
extern const std::size_t track_format_count;

/// The row of the file `name`: the one whose ending the name has, in any
/// case, as the system will write it (name_as_written, base/files.h: on
/// Windows "log.csv." is written as log.csv); else KML.
const track_format& track_format_of(const std::string& name);

/// CSV, with a header that gpsbabel's unicsv reads: Latitude, Longitude,
/// Altitude, then the record's number and its bytes 11 and 12 under neutral
/// names ("Byte 11", "Byte 12": what the unit keeps there is not known).
/// One row a position, CR LF after each line; the records that hold no
/// position are left out.
void csv_begin(std::string* doc);
void csv_record(std::string* doc, int address, const log_record& r);

/// GeoJSON (RFC 7946): one FeatureCollection holding the track as a
/// LineString (when it has two fixes or more), then each fix as a Point with
/// its record number and bytes 11 and 12. Coordinates are longitude,
/// latitude, altitude.
void geojson_end(std::string* doc, const track_log& log);
