/*
 * Handles the two sign-in switches of the command line without a window. It scans all arguments
 * first, then either reports the state or signs out, and returns the exit status for the caller to
 * use.
 */
#include <cstdio>

#include "shared_signin/device_lock.hpp"
#include "shared_signin/record.hpp"
#include "shared_signin/signout.hpp"
#include "signin/signin.hpp"

namespace vemla {

std::optional<int> run_signin_switches(std::span<const std::string> args) {
  bool signout = false, state = false;
  for (const auto& arg : args) {
    signout = signout || arg == "--vemla-signout";
    state = state || arg == "--vemla-signin-state";
  }
  if (!signout && !state) return std::nullopt;

  auto ctx = shared_signin::build_signin_context(shared_signin::signin_dir());
  // The state switch wins: with both given, in either order, the state is printed and nothing is
  // signed out.
  if (state) {
    auto record = shared_signin::read_shared_record(ctx.ids);
    const bool signed_in = record && record->has_value();
    std::fputs(signed_in ? "shared sign-in: signed in\n" : "shared sign-in: signed out\n", stdout);
    std::fflush(stdout);
    // The status is 0 whether signed in or out, so a script must read the printed text. An
    // unreadable record prints as signed out.
    return 0;
  }
  auto result = shared_signin::sign_out_everywhere(ctx);
  if (!result) {
    // The length is passed along, so the text need not end in a NUL.
    std::fprintf(stderr, "shared sign-in: sign-out failed (%.*s)\n", static_cast<int>(result.error().text().size()),
                 result.error().text().data());
    return 2;
  }
  std::fputs(*result ? "shared sign-in: signed out (record removed)\n" : "shared sign-in: signed out (no record)\n",
             stdout);
  std::fflush(stdout);
  return 0;
}

} // namespace vemla
