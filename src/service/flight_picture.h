// SPDX-License-Identifier: GPL-2.0-or-later
// The flight as a picture: one self-contained SVG document (no script, no
// link to anything outside it) that any browser opens.
#pragma once

#include "service/track_export.h"

#include <string>

/// The picture's size and its two panels, in pixels of its user space.
constexpr int picture_width = 800;
constexpr int picture_height = 760;
/// The map: the ground track within this box, centred, as large as it fits.
constexpr int map_left = 60, map_top = 60, map_width = 680, map_height = 400;
/// The altitude profile against the record number, below the map.
constexpr int profile_left = 60, profile_top = 560, profile_width = 680, profile_height = 150;
/// The track's colour, found in no other stroke or fill of the picture.
constexpr char track_colour[] = "#e0218a";

/// Where a fix at `lon`, `lat` lies on the map, in a projection that keeps
/// the track's shape near its mean latitude: x grows with the longitude
/// scaled by the cosine of the fixes' mean latitude, y falls with the
/// latitude, one scale for both; the track's box is centred in the map box.
struct map_projection {
    double lon0, lat1;  // the west and north edge of the track's box
    double cos_mean;    // cos of the mean latitude
    double scale;       // pixels per degree of latitude
    double x0, y0;      // where lon0, lat1 lies
};
map_projection project_fixes(const track_log& log);
void project(const map_projection& m, double lon, double lat, double* x, double* y);

/// Appends the picture of the whole log: the ground track with the first
/// and last fix marked and labelled, a scale bar, and below it the altitude
/// of each fix against its record number with the highest labelled. Records
/// that hold no position, and a log of one fix or none, are said in words.
void svg_picture(std::string* doc, const track_log& log);
