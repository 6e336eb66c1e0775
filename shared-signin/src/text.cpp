/*
 * Decodes UTF-8 by hand and builds two operations on it: cutting Unicode white space from both
 * ends of a text, and checking a whole byte string. Both go through one strict decoder that
 * reports bad bytes as length 0, so malformed input stops a trim and fails the check. The trimmed
 * result is a view into the caller's bytes, so it must not outlive them.
 */
#include "text.hpp"

#include <array>
#include <cstdint>

namespace shared_signin::detail {
namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or
// 0 when the bytes there are not well-formed.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit patterns alone would let overlong forms through: C0 80 decodes to 0, which is below
  // the two-byte minimum of 0x80, so it is refused. Surrogates and values past 0x10FFFF fail here
  // too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 12> singles{0x20,   0x85,   0xA0,   0x1680, 0x2028, 0x2029,
                                                    0x202F, 0x205F, 0x3000, 0x09,   0x0A,   0x0B};
  for (char32_t s : singles)
    if (c == s) return true;
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
}

// Length of the white-space character starting at i, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  char32_t c = 0;
  const std::size_t len = decode_utf8(text, i, c);
  return len != 0 && is_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = white_space_at(text, start);
    // The step back may land on a stray or cut-off byte, so a character is dropped only when it is
    // white space and ends exactly at end.
    if (len == 0 || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(bytes, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace shared_signin::detail
