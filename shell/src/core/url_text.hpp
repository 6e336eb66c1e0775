// Text helpers shared by the URL parser's translation units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::url_text {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The input as well-formed UTF-8: invalid sequences (and surrogates) become
// U+FFFD, as the standard's "UTF-8 decode without BOM" would turn them.
// Returns nothing when the input is already well formed, so that the common
// case copies nothing.
std::optional<std::string> repair_utf8(std::string_view s);

} // namespace shell::url_text
