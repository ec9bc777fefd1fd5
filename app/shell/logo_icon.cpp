// The window icon: the page's logo tile (a rounded square with the accent gradient) carrying the
// logo's white cube outline, rasterised with 4 x 4 samples per pixel.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "logo_icon.hpp"

namespace tarsk_shell {

namespace {

struct Pt {
    double x, y;
};

double seg_distance(Pt p, Pt a, Pt b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0.0;
    double cx = a.x + t * dx - p.x, cy = a.y + t * dy - p.y;
    return std::sqrt(cx * cx + cy * cy);
}

// Inside a rounded square [0,s]^2 with corner radius r.
bool in_tile(double x, double y, double s, double r) {
    if (x < 0 || y < 0 || x > s || y > s) return false;
    double cx = std::clamp(x, r, s - r), cy = std::clamp(y, r, s - r);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

}  // namespace

std::vector<unsigned char> draw_logo_icon(int size) {
    // The page draws a 30-pixel tile (radius 8) holding the 24-unit logo at 17 pixels, stroke 1.6.
    const double s = size;
    const double tile_scale = s / 30.0;
    const double radius = 8.0 * tile_scale;
    const double logo_px = 17.0 * tile_scale;
    const double unit = logo_px / 24.0;
    const double offset = (s - logo_px) / 2.0;
    const double half_stroke = 1.6 * unit / 2.0;

    // The logo's paths: "M12 2 3 7v10l9 5 9-5V7l-9-5Z" and "M3 7l9 5 9-5M12 12v10".
    static const Pt outline[] = {{12, 2}, {3, 7}, {3, 17}, {12, 22}, {21, 17}, {21, 7}, {12, 2}};
    static const Pt inner[][2] = {{{3, 7}, {12, 12}}, {{12, 12}, {21, 7}}, {{12, 12}, {12, 22}}};
    auto to_px = [&](Pt p) { return Pt{offset + p.x * unit, offset + p.y * unit}; };

    // Gradient at 150 degrees (CSS: 0 points up, clockwise) from #2f6fed to #1b3a8a.
    const double angle = 150.0 * std::numbers::pi / 180.0;
    const double gx = std::sin(angle), gy = -std::cos(angle);
    const double glen = std::abs(s * gx) + std::abs(s * gy);
    const double c0[3] = {0x2f, 0x6f, 0xed}, c1[3] = {0x1b, 0x3a, 0x8a};

    std::vector<unsigned char> rgba(static_cast<std::size_t>(size) * size * 4, 0);
    constexpr int kSamples = 4;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double acc[3] = {0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
                    if (!in_tile(x, y, s, radius)) continue;
                    ++covered;
                    Pt p{x, y};
                    double d = 1e9;
                    for (std::size_t i = 0; i + 1 < std::size(outline); ++i) {
                        d = std::min(d, seg_distance(p, to_px(outline[i]), to_px(outline[i + 1])));
                    }
                    for (const auto& seg : inner) d = std::min(d, seg_distance(p, to_px(seg[0]), to_px(seg[1])));
                    if (d <= half_stroke) {
                        for (double& a : acc) a += 255.0;
                    } else {
                        double t = ((x - s / 2) * gx + (y - s / 2) * gy) / glen + 0.5;
                        t = std::clamp(t, 0.0, 1.0);
                        for (int k = 0; k < 3; ++k) acc[k] += c0[k] + (c1[k] - c0[k]) * t;
                    }
                }
            }
            unsigned char* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            if (covered == 0) continue;
            for (int k = 0; k < 3; ++k) out[k] = static_cast<unsigned char>(std::lround(acc[k] / covered));
            out[3] = static_cast<unsigned char>(std::lround(255.0 * covered / (kSamples * kSamples)));
        }
    }
    return rgba;
}

}  // namespace tarsk_shell
