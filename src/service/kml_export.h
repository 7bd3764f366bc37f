// The + command: the unit's position log as a KML document.
#pragma once

#include <cstdio>

constexpr int log_records = 630;
constexpr int log_record_size = 13;

/// +: reads the whole log and writes it to standard output, or with "+name"
/// to the file `name`, which appears only once the document is complete.
void export_track();

/// The fixed lines before and after the coordinates, written to `out`.
void kml_begin(std::FILE* out);
void kml_end(std::FILE* out);

/// Writes one log record to `out`: a "lon,lat,alt" tuple and a comment with
/// bytes 11 and 12, or only a comment when the record holds no position.
void kml_record(std::FILE* out, int address, const unsigned char* record);
