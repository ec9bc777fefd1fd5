// The application's logo drawn as pixels: the window's default icon and, at build time, the
// installer's and the Windows executable's icons.
#pragma once

#include <array>
#include <vector>

namespace tarsk_shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<unsigned char, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

// The logo (an accent tile with the white cube) drawn at `size` pixels square, RGBA.
std::vector<unsigned char> draw_logo_icon(int size);

}  // namespace tarsk_shell
