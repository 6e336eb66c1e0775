// Text helpers shared by the URL parser's translation units.
#pragma once

#include "shell/url.hpp"

#include <array>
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

// A set of bytes.
struct ByteSet {
  std::array<bool, 256> has{};
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) has[static_cast<unsigned char>(c)] = true;
  }
  constexpr ByteSet operator|(const ByteSet& other) const {
    ByteSet out;
    for (std::size_t i = 0; i < has.size(); ++i) out.has[i] = has[i] || other.has[i];
    return out;
  }
};

// The bytes a percent-encode set of the standard encodes: its code points, and
// every byte from 0x80 up, since those are parts of non-ASCII code points.
constexpr ByteSet percent_encode_set(PercentEncodeSet set) {
  ByteSet t;
  for (int c = 0; c < 0x20; ++c) t.has[c] = true;
  for (int c = 0x7f; c < 0x100; ++c) t.has[c] = true;
  auto add = [&](std::string_view chars) {
    for (char c : chars) t.has[static_cast<unsigned char>(c)] = true;
  };
  switch (set) {
  case PercentEncodeSet::C0Control:
    break;
  case PercentEncodeSet::Fragment:
    add(" \"<>`");
    break;
  case PercentEncodeSet::Query:
    add(" \"#<>");
    break;
  case PercentEncodeSet::SpecialQuery:
    add(" \"#<>'");
    break;
  case PercentEncodeSet::Path:
    add(" \"#<>?^`{}");
    break;
  case PercentEncodeSet::Userinfo:
    add(" \"#<>?^`{}/:;=@[\\]|");
    break;
  case PercentEncodeSet::Component:
    add(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    break;
  case PercentEncodeSet::FormUrlencoded:
    add(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    break;
  }
  return t;
}

// A percent-encode set and the bytes that end a run of input encoded with it
// (a parser state's delimiters); `either` lets one lookup per byte find the
// next byte that is not copied as it is.
struct EncodeRun {
  ByteSet encode, stops, either;
  constexpr EncodeRun(PercentEncodeSet set, std::string_view stop_chars)
      : encode(percent_encode_set(set)), stops(stop_chars), either(encode | stops) {}
};

// Percent-encodes input[0] and then each byte up to the first of run.stops
// (or the end) onto out, in one pass; answers how many bytes it took.
std::size_t percent_encode_run(std::string& out, std::string_view input, const EncodeRun& run);

// The input as well-formed UTF-8: invalid sequences (and surrogates) become
// U+FFFD, as the standard's "UTF-8 decode without BOM" would turn them.
// Returns nothing when the input is already well formed, so that the common
// case copies nothing.
std::optional<std::string> repair_utf8(std::string_view s);

} // namespace shell::url_text
