// SPDX-License-Identifier: GPL-2.0-or-later
// The + command: the unit's position log as a KML document, or for a file in
// the format its name's ending names (service/track_formats.h).
#pragma once

#include "protocol/link.h"

#include <string>
#include <vector>

constexpr int log_records = 630;
constexpr int log_record_size = 13;

/// One record of the position log, decoded from its 13 bytes.
struct log_record {
    // Bytes 0-3 and 4-7: the logged longitude (west) and latitude, each in
    // degrees, minutes, hundredths and ten-thousandths of a minute.
    unsigned char lon_degrees, lon_minutes, lon_hundredths, lon_ten_thousandths;
    unsigned char lat_degrees, lat_minutes, lat_hundredths, lat_ten_thousandths;
    /// Bytes 8, 9 and 10: the altitude's digits, run together as "%d%02d%02d".
    unsigned char altitude_digits[3];
    /// Bytes 11 and 12: not part of the position; each point's comment shows
    /// them, as ":%d" and ":t:%d".
    unsigned char comment_value, comment_t_value;
    /// All 13 bytes 0xFF (erased) or all 0 (cleared): a record that holds no position.
    bool blank;
};

/// Decodes the 13 bytes of a record as the unit's memory holds them.
log_record decode_log_record(const unsigned char* bytes);

/// The records of the whole log as read, in order: record n at address 13 n.
using track_log = std::vector<log_record>;

/// One record's position, as every document gives it.
struct log_point {
    double lon, lat;    // degrees, widened from the 32-bit values they are kept in; west and south negative
    char altitude[16];  // the altitude's digits run together: "%d%02d%02d"
};

/// The record's position; false when it holds none (erased or cleared, 0
/// and 0 exactly, or off the globe): the documents leave it out.
bool record_position(const log_record& r, log_point* p);

/// The altitude as a number, as the readers of the documents take its
/// digits ("01610": 1610).
double point_altitude(const log_point& p);

/// +: reads the whole log and writes it to standard output (`name` empty) or
/// to the file `name`, whole or not at all (service/output_file.h), in the
/// format its ending names (track_format_of), else KML. On a terminal a
/// line counts the records read while a file's document is made. After
/// "... document written to NAME" one line sums the flight up
/// (track_summary), unless the document went to standard output. A failure
/// is reported where it arises: outcome::refused for a file that cannot be
/// opened or written, or that is the file `firmware_identity`
/// (file_identity) the program was started with; else the outcome of the
/// failed exchange.
outcome export_track(unit_link& link, const std::string& name, const std::string& firmware_identity);

/// The fixed KML lines before and after the coordinates, appended to `doc`.
void kml_begin(std::string* doc);
void kml_end(std::string* doc);

/// Appends one log record to the KML `doc`: a "lon,lat,alt" tuple and a
/// comment with bytes 11 and 12, or only a comment when the record holds no
/// position.
void kml_record(std::string* doc, int address, const log_record& record);

/// The same for GPX 1.1: one track of one segment, whose points are those of
/// the KML line string, in the same order; the records KML leaves out are
/// comments here too.
void gpx_begin(std::string* doc);
void gpx_end(std::string* doc);
void gpx_record(std::string* doc, int address, const log_record& record);
