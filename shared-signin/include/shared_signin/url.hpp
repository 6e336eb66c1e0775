#pragma once
// Address rules of the shared sign-in: the hand-off page address and the
// local path the platform may send the page back to, plus the Persian
// locale test used for the window title.

#include <string>
#include <string_view>

namespace shared_signin {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX
// (upper-case hex), one triplet per byte.
std::string percent_encode(std::string_view bytes);

// Reduces any start address to a path on the platform's own origin; the
// result always begins with exactly one "/".
std::string next_path(std::string_view address);

// The platform's session hand-off page for a one-time ticket.
std::string session_handoff_url(std::string_view ticket, std::string_view next);

// True for locale tags whose language part is Persian ("fa", "fas", "per",
// "pes", "prs"), e.g. "fa_IR.UTF-8" or "prs-AF".
bool is_persian_locale(std::string_view tag);

}  // namespace shared_signin
