// The + command: the unit's position log as a KML document.
#pragma once

#include <cstdio>
#include <string>

constexpr int log_records = 630;
constexpr int log_record_size = 13;

/// +: reads the whole log and writes it to standard output (`name` empty) or
/// to the file `name`, whole or not at all (service/output_file.h). A failure
/// is reported and noted.
void export_track(const std::string& name);

/// The fixed lines before and after the coordinates, written to `out`.
void kml_begin(std::FILE* out);
void kml_end(std::FILE* out);

/// Writes one log record to `out`: a "lon,lat,alt" tuple and a comment with
/// bytes 11 and 12, or only a comment when the record holds no position.
void kml_record(std::FILE* out, int address, const unsigned char* record);
