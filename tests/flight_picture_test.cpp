// SPDX-License-Identifier: GPL-2.0-or-later
// The picture of the flight (+NAME.svg) as a user sees it: opened in a real
// browser, headless, and its pixels looked at where the documented
// projection puts the fixes.
#include "service/flight_picture.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// An RGB image decoded from an 8-bit RGB or RGBA PNG.
struct image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[3 * (static_cast<size_t>(y) * width + x)]; }
};

std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// False for anything but a non-interlaced 8-bit RGB or RGBA PNG.
bool decode_png(const std::string& file, image* img)
{
    std::string png = read_text_file(file);
    const auto* b = reinterpret_cast<const unsigned char*>(png.data());
    if (png.size() < 8 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0)
        return false;
    std::string idat;
    int channels = 0;
    for (size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t len = be32(b + at);
        std::string type(png, at + 4, 4);
        const unsigned char* data = b + at + 8;
        if (at + 12 + len > png.size())
            return false;
        if (type == "IHDR") {
            img->width = static_cast<int>(be32(data));
            img->height = static_cast<int>(be32(data + 4));
            if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[12] != 0)
                return false;
            channels = data[9] == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            idat.append(reinterpret_cast<const char*>(data), len);
        }
        at += 12 + len;
    }
    size_t stride = static_cast<size_t>(img->width) * channels;
    std::vector<unsigned char> raw((stride + 1) * img->height);
    uLongf raw_size = raw.size();
    if (channels == 0 ||
        uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_size != raw.size())
        return false;
    // Each row is filtered against the row above it (PNG filters 0 to 4).
    std::vector<unsigned char> prev(stride, 0), row(stride);
    img->rgb.clear();
    for (int y = 0; y < img->height; ++y) {
        const unsigned char* in = &raw[y * (stride + 1)];
        for (size_t i = 0; i < stride; ++i) {
            int a = i >= size_t(channels) ? row[i - channels] : 0;
            int up = prev[i];
            int c = i >= size_t(channels) ? prev[i - channels] : 0;
            int p = a + up - c;
            int pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
            int predict[] = {0, a, up, (a + up) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? up : c};
            if (in[0] > 4)
                return false;
            row[i] = static_cast<unsigned char>(in[1 + i] + predict[in[0]]);
        }
        for (int x = 0; x < img->width; ++x)
            img->rgb.insert(img->rgb.end(), &row[x * channels], &row[x * channels] + 3);
        prev = row;
    }
    return true;
}

// Renders `svg` to `png` in Debian's chromium, headless, as a user's browser
// shows it; "" when done, else why it cannot run here.
std::string render_in_browser(const temp_dir& dir, const std::string& svg, const std::string& png)
{
    if (std::system("command -v chromium >/dev/null 2>&1") != 0)
        return "chromium is not installed (tools/deps.sh chromium)";
    // Root may run it only without its sandbox.
    std::string cmd = std::string("chromium --headless ") + (geteuid() == 0 ? "--no-sandbox " : "") +
                      "--disable-gpu --disable-quic --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --hide-scrollbars --force-device-scale-factor=1 "
                      "--user-data-dir='" +
                      dir.file("browser-profile") + "' --window-size=" + std::to_string(picture_width) + "," +
                      std::to_string(picture_height) + " --screenshot='" + png + "' 'file://" + svg + "' >'" +
                      dir.file("browser.log") + "' 2>&1";
    if (std::system(cmd.c_str()) != 0 || access(png.c_str(), R_OK) != 0)
        return "chromium could not render here: " + read_text_file(dir.file("browser.log")).substr(0, 600);
    return "";
}

// Whether a pixel within 2 px of x, y has the track's colour (give or take
// the browser's smoothing of the line's edge).
bool track_near(const image& img, double x, double y)
{
    unsigned r = 0, g = 0, b = 0;
    std::sscanf(track_colour, "#%02x%02x%02x", &r, &g, &b);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int px = static_cast<int>(std::lround(x)) + dx, py = static_cast<int>(std::lround(y)) + dy;
            if (px < 0 || py < 0 || px >= img.width || py >= img.height)
                continue;
            const unsigned char* c = img.at(px, py);
            if (std::abs(c[0] - int(r)) <= 12 && std::abs(c[1] - int(g)) <= 12 && std::abs(c[2] - int(b)) <= 12)
                return true;
        }
    return false;
}

// The documented projection, reckoned here on its own: longitude scaled by
// the cosine of the fixes' mean latitude, one scale for both axes, as large
// as the map box takes, the track's box centred in it.
struct projection {
    double west, north, cos_mean, scale, x0, y0;
    explicit projection(const std::vector<std::pair<double, double>>& fixes)
    {
        double east = -180, south = 90, sum = 0;
        west = 180;
        north = -90;
        for (auto [lon, lat] : fixes) {
            west = std::min(west, lon);
            east = std::max(east, lon);
            south = std::min(south, lat);
            north = std::max(north, lat);
            sum += lat;
        }
        cos_mean = std::cos(sum / fixes.size() * std::numbers::pi / 180);
        double w = (east - west) * cos_mean, h = north - south;
        scale = std::min(map_width / w, map_height / h);
        x0 = map_left + (map_width - w * scale) / 2;
        y0 = map_top + (map_height - h * scale) / 2;
    }
    std::pair<double, double> at(double lon, double lat) const
    {
        return {x0 + (lon - west) * cos_mean * scale, y0 + (north - lat) * scale};
    }
};

TEST_F(service_fixture, FlightPictureInABrowser)
{
    start_with_tricky_records();
    const std::string svg = dir.file("flight.svg");
    EXPECT_EQ(run("+" + svg + "\n").substr(0, 36 + svg.size()), "SVG document written to " + svg + "\n5 positions");
    std::string text = read_text_file(svg);
    EXPECT_EQ(std::system(("xmllint --noout '" + svg + "'").c_str()), 0) << "xmllint takes it";
    for (const char* outside : {"<script", "href", "url("})
        EXPECT_EQ(text.find(outside), std::string::npos) << "self-contained: no " << outside;
    for (const char* said : {"625 of 630 records hold no position", "first fix 37.776131, -122.418724 (record 0)",
                             "last fix 0.000000, -78.500000 (record 7)", "highest 123456 m (record 0)", " km</text>"})
        EXPECT_NE(text.find(said), std::string::npos) << said;

    std::string why = render_in_browser(dir, svg, dir.file("flight.png"));
    if (!why.empty())
        GTEST_SKIP() << why;
    image img;
    ASSERT_TRUE(decode_png(dir.file("flight.png"), &img));
    ASSERT_EQ(img.width, picture_width);
    ASSERT_EQ(img.height, picture_height);
    // The five fixes: west of Greenwich is negative.
    std::vector<std::pair<double, double>> fixes = {
        {-122.418724, 37.776131}, {-150.5, 10}, {-5.0 / 60, 51.5}, {0, 51 + 28.4 / 60}, {-78.5, 0}};
    projection m(fixes);
    // The inner fixes and the middle of each leg; the first and last fix
    // are under their marks.
    for (size_t i = 0; i < fixes.size(); ++i) {
        auto [x, y] = m.at(fixes[i].first, fixes[i].second);
        if (i > 0 && i + 1 < fixes.size()) {
            EXPECT_TRUE(track_near(img, x, y)) << "fix " << i << " at " << x << ", " << y;
        }
        if (i + 1 < fixes.size()) {
            auto [x2, y2] = m.at(fixes[i + 1].first, fixes[i + 1].second);
            EXPECT_TRUE(track_near(img, (x + x2) / 2, (y + y2) / 2)) << "leg " << i;
        }
    }
    // Mirrored east for west, or north for south, the track is not there.
    auto [x, y] = m.at(fixes[1].first, fixes[1].second);
    EXPECT_FALSE(track_near(img, 2 * (map_left + map_width / 2.0) - x, y));
    EXPECT_FALSE(track_near(img, x, 2 * (map_top + map_height / 2.0) - y));
}

// A log with one fix or none draws no track and says why.
TEST(FlightPicture, OneFixOrNone)
{
    unsigned char erased[log_record_size];
    std::memset(erased, 0xFF, sizeof erased);
    track_log log(log_records, decode_log_record(erased));
    std::string none;
    svg_picture(&none, log);
    log[3] = decode_log_record(tricky_records[0]);
    std::string one;
    svg_picture(&one, log);
    for (const auto& [doc, said] :
         {std::pair{none, "no fix in the log: no track to draw"}, std::pair{one, "one fix only: no track to draw"}}) {
        SCOPED_TRACE(said);
        EXPECT_NE(doc.find(said), std::string::npos) << doc;
        EXPECT_EQ(doc.find(track_colour), std::string::npos) << "no track drawn";
        temp_dir dir;
        write_text_file(dir.file("p.svg"), doc);
        EXPECT_EQ(std::system(("xmllint --noout '" + dir.file("p.svg") + "'").c_str()), 0);
    }
    EXPECT_NE(one.find("the fix 37.776131, -122.418724 (record 3)"), std::string::npos);
    EXPECT_NE(none.find("630 of 630 records hold no position"), std::string::npos);
}

}  // namespace
