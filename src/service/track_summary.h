// SPDX-License-Identifier: GPL-2.0-or-later
// What a user asks of a flight first: how many fixes, where it began and
// where it came down, how high it went, how far it went over the ground.
#pragma once

#include "service/track_export.h"

#include <string>
#include <vector>

/// One fix of the flight: a record that holds a position.
struct flight_fix {
    int record;  // the record's number in the log, 0 to 629
    log_point point;
    double altitude;  // point_altitude
};

struct flight_facts {
    std::vector<flight_fix> fixes;  // in the log's order
    int left_out = 0;               // records that hold no position
    int highest = -1;               // index in `fixes` of the first highest altitude; -1: no fix
    double ground_km = 0;           // along the track, over the ground, fix to fix
};

/// The mean radius of the Earth, in km, by which the ground distance and the
/// picture's scale bar are reckoned.
constexpr double earth_radius_km = 6371.0;

/// The great-circle distance between two fixes, in km (haversine).
double ground_distance_km(const log_point& a, const log_point& b);

flight_facts flight_facts_of(const track_log& log);

/// One line, no line feed: the positions written and the records left out,
/// the first and last fix in decimal degrees (latitude, longitude), the
/// highest altitude and its fix, and the ground distance along the track.
std::string track_summary(const track_log& log);
