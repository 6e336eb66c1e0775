// Compiled-in settings of the application.
#pragma once

#include <string_view>

namespace vemla {

inline constexpr std::string_view kPlatformDomain = "vemla.io";
// Also the fallback start address; its host is the one that an address given on the command line
// must match in start_address_from_args.
inline constexpr std::string_view kPanelAddress = "https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13";
inline constexpr std::string_view kEnglishTitle = "Plorvex & Earn";
inline constexpr std::string_view kPersianTitle = "پلورکس";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdateProgressEvent = "vemla://update-progress";

} // namespace vemla
