// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/track_summary.h"

#include <cmath>
#include <cstdio>
#include <numbers>

// Reduces a flight log to one line of text in two steps. One pass over the records gathers the
// fixes, the count of records left out, the highest fix and the summed haversine legs. The summary
// then only formats those facts, without reading the log again.
double ground_distance_km(const log_point& a, const log_point& b)
{
    constexpr double rad = std::numbers::pi / 180;
    double dlat = (b.lat - a.lat) * rad;
    double dlon = (b.lon - a.lon) * rad;
    double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(a.lat * rad) * std::cos(b.lat * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // Rounding can lift h just above 1 for nearly opposite points, and asin would then give NaN.
    return 2 * earth_radius_km * std::asin(std::sqrt(std::fmin(1.0, h)));
}

flight_facts flight_facts_of(const track_log& log)
{
    flight_facts f;
    for (std::size_t n = 0; n < log.size(); ++n) {
        log_point p{};
        if (!record_position(log[n], &p)) {
            ++f.left_out;
            continue;
        }
        flight_fix fix{static_cast<int>(n), p, point_altitude(p)};
        // The leg starts at the last kept fix, so it bridges any records left out between.
        if (!f.fixes.empty())
            f.ground_km += ground_distance_km(f.fixes.back().point, p);
        // Runs before push_back, so size() is the index this fix is about to get. The strict >
        // keeps the earlier of equals: altitudes 100, 250, 250 give 1.
        if (f.highest < 0 || fix.altitude > f.fixes[static_cast<std::size_t>(f.highest)].altitude)
            f.highest = static_cast<int>(f.fixes.size());
        f.fixes.push_back(fix);
    }
    return f;
}

// "39.776131, -104.835388 (record 0)"
static std::string where(const flight_fix& x)
{
    char text[96];
    std::snprintf(text, sizeof text, "%f, %f (record %d)", x.point.lat, x.point.lon, x.record);
    return text;
}

std::string track_summary(const track_log& log)
{
    flight_facts f = flight_facts_of(log);
    char text[128];
    std::snprintf(text, sizeof text, "%zu position%s written, %d empty record%s left out", f.fixes.size(),
                  f.fixes.size() == 1 ? "" : "s", f.left_out, f.left_out == 1 ? "" : "s");
    std::string line = text;
    // Must return before the lookup below: with no fix, highest is -1, which the cast would turn
    // into a huge index.
    if (f.fixes.empty())
        return line + "; no fix in the log";
    const flight_fix& high = f.fixes[static_cast<std::size_t>(f.highest)];
    line += "; first fix " + where(f.fixes.front()) + ", last fix " + where(f.fixes.back());
    std::snprintf(text, sizeof text, "; highest %.0f m at ", high.altitude);
    line += text + where(high);
    std::snprintf(text, sizeof text, "; %.2f km along the ground", f.ground_km);
    return line + text;
}
