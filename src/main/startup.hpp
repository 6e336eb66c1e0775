// Process start: start address, window title, boot language, invoke key and
// the set-up hook of the main window.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_assets.hpp"
#include "shell/app.hpp"

namespace vemla {

// The first argument after the program name, as its parse serialises it, when
// it is https on the panel's host; else the panel address.
std::string start_address_from_args(std::span<const std::string> args);

std::string window_title_for_locale();

// The two-letter language of LC_ALL, LC_MESSAGES or LANG, or an empty text.
std::string boot_language();

std::string z85_encode(std::span<const std::uint8_t> bytes);  // size a multiple of 4
// 16 bytes from the operating system's random source as 20 Z85 characters.
std::expected<std::string, std::string> draw_invoke_key();

// Builds the application context from the page assets on a thread of its own
// with an 8 MiB stack, and joins it at once. The error is the line to print
// (empty when there is none to give).
std::expected<shell::AppContext, std::string> build_app_context_on_own_thread(config::PageAssets assets);

struct SetupCapture {
  std::string title;
  std::string start_address;
};

shell::SetupHook make_setup_hook(SetupCapture capture);

// The permission policy of the main web view: a geolocation or user-media
// request is allowed only while the page's host equals the captured host.
bool permission_allowed(bool is_geolocation_or_media, std::string_view page_uri, std::string_view captured_host);

} // namespace vemla
