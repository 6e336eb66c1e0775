/*
 * Builds the script text that runs ahead of a page's own scripts. Values from outside go through
 * js_string_literal, so they cannot end the literal they stand in, and the fixed bridge text
 * follows them unchanged.
 */
#include "main/page_scripts.hpp"

#include "main/env.hpp"

extern const std::string_view vemla_bridge_script_text;

namespace vemla {

namespace {

// Writes exactly four hex digits, so cp must not exceed 0xFFFF. For 0x2028 the shifts 12, 8, 4 and
// 0 pick 2, 0, 2 and 8.
void append_u_escape(std::string& out, char32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

} // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      // A byte that is no character would make the whole script text invalid
      // UTF-8, which the web view refuses to run.
      append_u_escape(out, 0xFFFD);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
          append_u_escape(out, cp);
        } else {
          // Copies the original n bytes, so characters above 0xFFFF never need a surrogate pair.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view bridge_script() { return vemla_bridge_script_text; }

std::string window_init_script(std::string_view start_text, std::string_view boot_lang) {
  std::string out = "window.__VL_PANEL_URL=" + js_string_literal(start_text) + ";\n";
  // With no language the global stays undefined instead of becoming an empty string.
  if (!boot_lang.empty()) out += "window.__VL_BOOT_LANG=" + js_string_literal(boot_lang) + ";\n";
  out += bridge_script();
  return out;
}

} // namespace vemla
