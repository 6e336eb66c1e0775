/*
 * Walks UTF-8 text one character at a time. The other functions build on decode_utf8: they advance
 * by the length it returns, and 0 means no character starts at that index. The validity check
 * fails on that 0, while trimming steps over the byte. An unset variable and an ill-formed one
 * look alike to callers.
 */
#include "main/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace vemla {

// Needs i < text.size(), since the lead byte is read before the length check. cp may have been
// overwritten even when 0 is returned.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by length; a smaller value is an overlong form. C0 AF decodes to 0x2F, below 0x80, and
  // is refused.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> read_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0, end = 0;
  bool seen = false;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8(text, i, cp);
    // A stray byte counts as one character that is not a space, so it stays in the result and the
    // loop still advances.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (!is_unicode_space(cp)) {
      if (!seen) start = i, seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? text.substr(start, end - start) : std::string_view{};
}

} // namespace vemla
