// SPDX-License-Identifier: GPL-2.0-or-later
// The + command: the unit's position log as a KML document, or as GPX for a
// file whose name ends in .gpx.
#pragma once

#include <string>

constexpr int log_records = 630;
constexpr int log_record_size = 13;

/// +: reads the whole log and writes it to standard output (`name` empty) or
/// to the file `name`, whole or not at all (service/output_file.h): GPX 1.1
/// when the name ends in ".gpx" (in any case), else KML. On a terminal a
/// line counts the records read while a file's document is made. A failure
/// is reported and noted.
void export_track(const std::string& name);

/// The fixed KML lines before and after the coordinates, appended to `doc`.
void kml_begin(std::string* doc);
void kml_end(std::string* doc);

/// Appends one log record to the KML `doc`: a "lon,lat,alt" tuple and a
/// comment with bytes 11 and 12, or only a comment when the record holds no
/// position.
void kml_record(std::string* doc, int address, const unsigned char* record);

/// The same for GPX 1.1: one track of one segment, whose points are those of
/// the KML line string, in the same order; the records KML leaves out are
/// comments here too.
void gpx_begin(std::string* doc);
void gpx_end(std::string* doc);
void gpx_record(std::string* doc, int address, const unsigned char* record);
