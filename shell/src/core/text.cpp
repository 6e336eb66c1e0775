/*
 * Steps through and quotes text that may hold ill-formed UTF-8. quote_text advances by the length
 * utf8_char_length reports, so whole characters are copied and a broken byte is escaped alone.
 */
#include "shell/text.hpp"

namespace shell {

// Yields 1 for a bad byte as well as for ASCII; the byte's value tells them apart.
std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  unsigned b = at(0);
  if (b < 0x80) return 1;
  // The allowed range of the second byte depends on the first (Unicode's table
  // of well-formed sequences); later bytes are plain continuation bytes.
  std::size_t n;
  // The narrowed ranges refuse overlong forms (E0 80), surrogates (ED A0) and values above
  // U+10FFFF (F4 90).
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, lo = 0xA0;
  else if (b == 0xED) n = 3, hi = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, lo = 0x90;
  else if (b == 0xF4) n = 4, hi = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else return 1;
  if (i + n > text.size()) return 1;
  if (at(1) < lo || at(1) > hi) return 1;
  for (std::size_t k = 2; k < n; ++k)
    if ((at(k) & 0xC0) != 0x80) return 1;
  return n;
}

std::string quote_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8_char_length(text, i);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && n == 1)) {
      out.append("\\x");
      // Two digits, high half first: byte 0x1B is written as \x1b.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

} // namespace shell
