/*
 * Prepares the strings the library puts into or takes out of addresses and locale tags. A session
 * address is joined from the platform's origin, a ticket and a next path, and both values are
 * percent-encoded so that neither can add a query parameter of its own. An address is reduced to
 * its path, query and fragment, starting with a single slash.
 */
#include "shared_signin/url.hpp"

#include <array>

#include "shared_signin/net.hpp"
#include "text.hpp"

namespace shared_signin {

std::string percent_encode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The shift needs the unsigned byte: 0xD8 gives "%D8", while a negative char would index
      // before the table.
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
  }
  return out;
}

std::string next_path(std::string_view address) {
  std::string_view text = detail::trim_white_space(address);
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
    text.remove_prefix(scheme_end + 3);
  // The host ends at the first of these: "host?x=1" becomes "/?x=1", and "host" alone becomes "/".
  const auto cut = text.find_first_of("/?#");
  std::string result;
  if (cut == std::string_view::npos) {
    result = "/";
  } else if (text[cut] == '/') {
    result = text.substr(cut);
  } else {
    result = "/";
    result += text.substr(cut);
  }
  // "//host" would be read by the platform as another origin; keep one slash.
  std::size_t drop = 0;
  while (result.size() - drop > 1 && result[drop] == '/' && result[drop + 1] == '/') ++drop;
  result.erase(0, drop);
  if (result.empty()) result = "/";
  return result;
}

std::string session_handoff_url(std::string_view ticket, std::string_view next) {
  std::string url{platform_home_origin};
  url += "/api/sso/session?ticket=";
  url += percent_encode(ticket);
  url += "&next=";
  url += percent_encode(next);
  return url;
}

bool is_persian_locale(std::string_view tag) {
  std::string_view text = detail::trim_white_space(tag);
  if (text.empty()) return false;
  // "fa_IR.UTF-8" is cut to "fa"; without a separator the count is npos and the whole tag stays.
  text = text.substr(0, text.find_first_of("-.@_"));
  std::string lang;
  for (char c : text) lang.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  static constexpr std::array<std::string_view, 5> persian{"fa", "fas", "per", "pes", "prs"};
  for (std::string_view p : persian)
    if (lang == p) return true;
  return false;
}

}  // namespace shared_signin
