// Rules of the window commands that do not need a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/url.hpp"

namespace vemla {

inline constexpr std::string_view kDefaultFurtherLabel = "vemla-game";
inline constexpr std::string_view kDefaultFurtherTitle = "ویملا";
inline constexpr std::size_t kMaxLabelLength = 48;

// A logical size: its default when not given, else kept within lo..hi.
struct SizeRule {
  double fallback, lo, hi;
};
inline constexpr SizeRule kCtlWidth{1280, 320, 7680};
inline constexpr SizeRule kCtlHeight{800, 240, 4320};
inline constexpr SizeRule kOpenWidth{1280, 480, 7680};
inline constexpr SizeRule kOpenHeight{800, 360, 4320};

double clamp_size(std::optional<double> value, SizeRule rule);

// The label of a further window: only ASCII letters, digits, "_" and "-" of
// the given one, at most the first 48 of them; "vemla-game" when nothing is left.
std::string further_window_label(const std::optional<std::string>& label);

// An address a window of this program may open: https, with a host, on the
// panel address's host (ports, paths and queries are not compared).
bool is_platform_window_address(const shell::Url& panel, const shell::Url& url);

} // namespace vemla
