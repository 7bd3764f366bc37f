// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/flight_picture.h"

#include "base/formatted_text.h"
#include "service/track_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

// Draws a position log as an SVG document: a map of the ground track with a scale bar, and below
// it a graph of altitude against record number. svg_picture gathers the fixes, obtains a
// projection for the same log and hands both to the panels, which append to one string in drawing
// order, so that later shapes cover earlier ones. The projection takes the box around the fixes,
// shrinks its longitudes by the cosine of the mean latitude and picks one scale for both axes;
// project then turns a position into pixels. A log without fixes gets words in both panels instead
// of lines.
map_projection project_fixes(const track_log& log)
{
    flight_facts f = flight_facts_of(log);
    map_projection m{0, 0, 1, 1, map_left + map_width / 2.0, map_top + map_height / 2.0};
    if (f.fixes.empty())
        return m;
    // The bounds start at the opposite ends of their ranges, so the first fix takes over all four.
    double west = 180, east = -180, south = 90, north = -90, sum = 0;
    for (const flight_fix& x : f.fixes) {
        west = std::min(west, x.point.lon);
        east = std::max(east, x.point.lon);
        south = std::min(south, x.point.lat);
        north = std::max(north, x.point.lat);
        sum += x.point.lat;
    }
    m.lon0 = west;
    m.lat1 = north;
    // The mean is over the fixes, not the middle of the box, so latitudes with many records weigh
    // more. At 60 degrees the cosine is 0.5, and a box 2 degrees wide counts as 1 degree of
    // latitude.
    m.cos_mean = std::cos(sum / static_cast<double>(f.fixes.size()) * std::numbers::pi / 180);
    double w = (east - west) * m.cos_mean;
    double h = north - south;
    // A track along one line fits by its one extent; a single place is
    // drawn at the map's centre.
    double sx = w > 0 ? map_width / w : 0;
    double sy = h > 0 ? map_height / h : 0;
    // The smaller scale makes both extents fit: 2 by 1 corrected degrees give 340 and 400, so 340
    // is taken and 30 pixels stay free above and below. An extent of zero has scale 0, and the
    // larger value then picks the other one.
    m.scale = sx > 0 && sy > 0 ? std::min(sx, sy) : std::max(sx, sy);
    // Both extents are zero for a single place; a scale left at 0 would give scale_bar a bar of no
    // length.
    if (m.scale <= 0)
        m.scale = 1;
    m.x0 = map_left + (map_width - w * m.scale) / 2;
    m.y0 = map_top + (map_height - h * m.scale) / 2;
    return m;
}

// SVG's y grows downwards, hence lat1 - lat. With a cosine of 0.5 and a scale of 100, a place 2
// degrees east and 1 degree south of the box's corner lies 100 right of x0 and 100 below y0.
void project(const map_projection& m, double lon, double lat, double* x, double* y)
{
    *x = m.x0 + (lon - m.lon0) * m.cos_mean * m.scale;
    *y = m.y0 + (m.lat1 - lat) * m.scale;
}

// Text as XML takes it: the labels hold only digits and words, but a
// maintainer's change should not make the document ill-formed.
static std::string xml_text(const std::string& s)
{
    std::string out;
    // Each character is replaced on its own, so the ampersand of an entity just written is not
    // escaped again. Quotes pass unchanged: the result fits between tags, not in an attribute
    // value.
    for (char c : s)
        out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// A label beside a mark at x, y, kept inside the picture.
static void label(std::string* doc, double x, double y, const std::string& text)
{
    // The text runs towards the picture's middle: from a mark at 100 it starts at 110, from one at
    // 700 it ends at 690.
    bool right = x < picture_width / 2.0;
    appendf(doc, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"%s\">%s</text>\n", right ? x + 10 : x - 10,
            std::max(y - 8, 20.0), right ? "start" : "end", xml_text(text).c_str());
}

// The longest bar of 1, 2 or 5 times a power of ten metres within a quarter
// of the map's width at `px_per_m`.
static void scale_bar(std::string* doc, double px_per_m)
{
    // The candidates rise, so the last that fits is the longest. At 0.01 pixels per metre 10000 m
    // takes 100 pixels and 20000 m takes 200, over the limit of 170, so the bar stands for 10 km.
    // When even 1 m is too long, 1 m stays.
    double metres = 1;
    for (double m = 1; m < 4e7; m *= 10)
        for (double k : {1.0, 2.0, 5.0})
            if (m * k * px_per_m <= map_width / 4.0)
                metres = m * k;
    double len = metres * px_per_m;
    int y = map_top + map_height + 30;
    appendf(doc, "<path d=\"M %d %d v -6 M %d %d h %.2f v -6\" stroke=\"#000000\" stroke-width=\"2\" fill=\"none\"/>\n",
            map_left, y, map_left, y, len);
    if (metres >= 1000)
        appendf(doc, "<text x=\"%.2f\" y=\"%d\">%g km</text>\n", map_left + len + 8, y, metres / 1000);
    else
        appendf(doc, "<text x=\"%.2f\" y=\"%d\">%g m</text>\n", map_left + len + 8, y, metres);
}

static void map_panel(std::string* doc, const flight_facts& f, const map_projection& m)
{
    appendf(doc, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#bbbbbb\"/>\n", map_left,
            map_top, map_width, map_height);
    double cx = map_left + map_width / 2.0, cy = map_top + map_height / 2.0;
    // The front and back taken further down need at least one fix, so an empty log must leave
    // here.
    if (f.fixes.empty()) {
        appendf(doc, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no fix in the log: no track to draw</text>\n",
                cx, cy);
        return;
    }
    if (f.fixes.size() == 1)
        appendf(doc, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">one fix only: no track to draw</text>\n", cx,
                map_top + map_height - 12);
    else {
        doc->append("<polyline fill=\"none\" stroke=\"");
        doc->append(track_colour);
        doc->append("\" stroke-width=\"3\" stroke-linejoin=\"round\" stroke-linecap=\"round\" points=\"");
        for (const flight_fix& x : f.fixes) {
            double px, py;
            project(m, x.point.lon, x.point.lat, &px, &py);
            appendf(doc, "%.2f,%.2f ", px, py);
        }
        doc->append("\"/>\n");
    }
    char text[120];
    const flight_fix& first = f.fixes.front();
    const flight_fix& last = f.fixes.back();
    double x, y;
    project(m, first.point.lon, first.point.lat, &x, &y);
    appendf(doc, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"6\" fill=\"#1a9850\" stroke=\"#000000\"/>\n", x, y);
    std::snprintf(text, sizeof text, "%s %f, %f (record %d)", f.fixes.size() == 1 ? "the fix" : "first fix",
                  first.point.lat, first.point.lon, first.record);
    label(doc, x, y, text);
    if (f.fixes.size() > 1) {
        project(m, last.point.lon, last.point.lat, &x, &y);
        appendf(doc, "<rect x=\"%.2f\" y=\"%.2f\" width=\"12\" height=\"12\" fill=\"#d73027\" stroke=\"#000000\"/>\n",
                x - 6, y - 6);
        std::snprintf(text, sizeof text, "last fix %f, %f (record %d)", last.point.lat, last.point.lon, last.record);
        // label lifts its text by 8, so adding 24 puts this one 16 below the mark; the two texts
        // stay apart when the flight ends where it began.
        label(doc, x, y + 24, text);
    }
    // One degree of latitude is the same length everywhere.
    scale_bar(doc, m.scale / (earth_radius_km * 1000 * std::numbers::pi / 180));
}

static void profile_panel(std::string* doc, const flight_facts& f)
{
    int bottom = profile_top + profile_height;
    appendf(doc, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#bbbbbb\"/>\n",
            profile_left, profile_top, profile_width, profile_height);
    appendf(doc, "<text x=\"%d\" y=\"%d\">altitude (m) against the record number</text>\n", profile_left,
            profile_top - 10);
    appendf(doc, "<text x=\"%d\" y=\"%d\">0</text>\n", profile_left, bottom + 18);
    appendf(doc, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%d</text>\n", profile_left + profile_width, bottom + 18,
            log_records - 1);
    if (f.fixes.empty()) {
        appendf(doc, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no altitude to show</text>\n",
                profile_left + profile_width / 2.0, profile_top + profile_height / 2.0);
        return;
    }
    // Starting from a real altitude instead of 0 makes the graph span just the flight's own range.
    double low = f.fixes.front().altitude, high = low;
    for (const flight_fix& x : f.fixes) {
        low = std::min(low, x.altitude);
        high = std::max(high, x.altitude);
    }
    // Record 0 falls on x 60 and record 629 on 740; a record left out keeps its place on the axis,
    // bridged by the line. With altitudes from 100 to 300, 200 lies at 710 - 75 = 635. Equal
    // altitudes would divide by zero, so they are drawn at half height.
    auto at = [&](const flight_fix& x, double* px, double* py) {
        *px = profile_left + profile_width * x.record / double(log_records - 1);
        *py = high > low ? bottom - profile_height * (x.altitude - low) / (high - low)
                         : profile_top + profile_height / 2.0;
    };
    doc->append("<polyline fill=\"none\" stroke=\"#1f6fb4\" stroke-width=\"2\" points=\"");
    for (const flight_fix& x : f.fixes) {
        double px, py;
        at(x, &px, &py);
        appendf(doc, "%.2f,%.2f ", px, py);
    }
    doc->append("\"/>\n");
    // The index counts fixes, not records; the two differ once an earlier record is left out.
    const flight_fix& top = f.fixes[static_cast<std::size_t>(f.highest)];
    double px, py;
    at(top, &px, &py);
    appendf(doc, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"#1f6fb4\"/>\n", px, py);
    char text[120];
    std::snprintf(text, sizeof text, "highest %.0f m (record %d)", top.altitude, top.record);
    // The text goes below the dot, because the highest point touches the panel's top edge and the
    // panel's title stands just above.
    appendf(doc, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"%s\">%s</text>\n",
            px < picture_width / 2.0 ? px + 8 : px - 8, py + 16, px < picture_width / 2.0 ? "start" : "end", text);
}

void svg_picture(std::string* doc, const track_log& log)
{
    flight_facts f = flight_facts_of(log);
    // Both calls must get the same log: the map fits its box only for the fixes it was computed
    // from.
    map_projection m = project_fixes(log);
    appendf(
        doc,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
        "font-family=\"sans-serif\" font-size=\"13\">\n",
        picture_width, picture_height, picture_width, picture_height);
    doc->append("<title>gps: the flight in the position log</title>\n");
    appendf(doc, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", picture_width, picture_height);
    char text[200];
    std::snprintf(text, sizeof text, "%zu fix%s, %.2f km along the ground", f.fixes.size(),
                  f.fixes.size() == 1 ? "" : "es", f.ground_km);
    appendf(doc, "<text x=\"%d\" y=\"24\" font-size=\"16\">%s</text>\n", map_left, text);
    if (f.left_out > 0) {
        std::snprintf(text, sizeof text,
                      "%d of %zu records hold no position (erased, cleared, 0 and 0, or off the globe): left out",
                      f.left_out, log.size());
        appendf(doc, "<text x=\"%d\" y=\"44\">%s</text>\n", map_left, text);
    }
    map_panel(doc, f, m);
    profile_panel(doc, f);
    doc->append("</svg>\n");
}
