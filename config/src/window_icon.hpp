// The default window icon's pixels: 32 by 32, RGBA, rows from the top.
#pragma once

#include <array>
#include <cstdint>

namespace config {

inline constexpr std::uint32_t kWindowIconSize = 32;
extern const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> kWindowIconRgba;

} // namespace config
