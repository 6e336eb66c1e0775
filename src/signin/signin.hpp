// The application's side of the shared sign-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app.hpp"

namespace vemla {

// Off only when VEMLA_SHARED_SIGNIN is "0" (after trimming); read anew at every use.
bool shared_signin_enabled();

// The last sign-out time this process has acted on (Unix milliseconds).
std::atomic<std::int64_t>& last_seen_signout();

// The result of the start-up hand-off: the hand-off page address, or a failure word.
struct StartOutcome {
  std::optional<std::string> handoff_url;
  std::string failure;  // "no-record", "refused", "offline", "busy", "no-vault"
  bool ok() const { return handoff_url.has_value(); }
};

StartOutcome start_signin_handoff(std::string_view start_address);

bool check_signed_out_elsewhere(const shell::WindowHandle& main_window, std::string_view start_address);
void run_signout_watcher(shell::WindowHandle main_window, std::string start_address);

// Handles "--vemla-signout" / "--vemla-signin-state"; the exit status when one is present.
std::optional<int> run_signin_switches(std::span<const std::string> args);

} // namespace vemla
