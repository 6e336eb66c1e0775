// The JavaScript string literal of the injected globals. In process: the
// literal is valid UTF-8, holds no raw line end of any kind, and decodes (with
// a small decoder of JavaScript's escapes) to the text with each byte that is no
// character replaced by U+FFFD. With VEMLA_FUZZ_JS_OUT set, every input also
// appends "literal<TAB>hex of the expected text" to that file, for node to
// decode the literals itself (fuzz/run does this with the corpus).
#include "fuzz_support.hpp"
#include "main/page_scripts.hpp"

#include <optional>

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string expected_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (b >= 0x80 && (i + n > s.size() || n == 1 || !fuzz::valid_utf8(s.substr(i, n)))) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The literal's value as UTF-8, or nothing when it is no well-formed literal of
// the escapes it may use. \u escapes of surrogates do not occur: every
// character above U+FFFF stays as it is.
std::optional<std::string> decode(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c == '"' || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 >= lit.size()) return std::nullopt;
    switch (lit[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (i + 4 >= lit.size()) return std::nullopt;
        char32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = lit[i + k];
          int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (v < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        append_utf8(out, cp);
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string literal = vemla::js_string_literal(text);
  if (!fuzz::valid_utf8(literal)) fuzz::report("fuzz_js_literal", "literal is not UTF-8", text, literal);
  for (std::string_view end : {"\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (literal.find(end) != std::string::npos) fuzz::report("fuzz_js_literal", "literal holds a raw line end", literal);
  std::string expected = expected_text(text);
  auto back = decode(literal);
  if (!back) fuzz::report("fuzz_js_literal", "literal does not decode", literal);
  if (*back != expected) fuzz::report("fuzz_js_literal", "literal decodes to another text", literal, expected);

  static FILE* out = [] {
    const char* path = std::getenv("VEMLA_FUZZ_JS_OUT");
    return path ? std::fopen(path, "a") : nullptr;
  }();
  if (out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : expected) hex += {kHex[c >> 4], kHex[c & 0xF]};
    std::fprintf(out, "%s\t%s\n", literal.c_str(), hex.c_str());
    std::fflush(out);
  }
  return 0;
}
