// Percent-encoding and UTF-8 repair for the URL parser.
#include "shell/url.hpp"
#include "url_text.hpp"

#include <array>

namespace shell {
namespace {

// One 128-entry table per set; bytes from 0x80 up are in every set.
using SetTable = std::array<bool, 128>;

constexpr SetTable make_set(PercentEncodeSet set) {
  SetTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = true;
  auto add = [&](std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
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

constexpr std::array<SetTable, 8> kSets = {
    make_set(PercentEncodeSet::C0Control), make_set(PercentEncodeSet::Fragment),
    make_set(PercentEncodeSet::Query),     make_set(PercentEncodeSet::SpecialQuery),
    make_set(PercentEncodeSet::Path),      make_set(PercentEncodeSet::Userinfo),
    make_set(PercentEncodeSet::Component), make_set(PercentEncodeSet::FormUrlencoded),
};

constexpr char kHex[] = "0123456789ABCDEF";

} // namespace

void percent_encode_append(std::string& out, std::string_view input, PercentEncodeSet set) {
  const SetTable& table = kSets[static_cast<std::size_t>(set)];
  auto needs_encoding = [&](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b >= 0x80 || table[b];
  };
  // Runs of bytes that stay as they are are copied whole.
  std::size_t i = 0;
  while (i < input.size()) {
    std::size_t run = i;
    while (run < input.size() && !needs_encoding(input[run])) ++run;
    out.append(input.data() + i, run - i);
    if (run == input.size()) break;
    auto b = static_cast<unsigned char>(input[run]);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 0xf]};
    out.append(escape, 3);
    i = run + 1;
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && url_text::is_ascii_hex(input[i + 1]) &&
        url_text::is_ascii_hex(input[i + 2])) {
      out += static_cast<char>(url_text::hex_value(input[i + 1]) * 16 + url_text::hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

namespace url_text {

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed
// (the maximal-subpart rule then replaces one byte at a time).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    if (b1 < lo || b1 > hi) return 0;
    return cont(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (b1 < lo || b1 > hi) return 0;
    return cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal subpart of an ill-formed sequence, replaced by one U+FFFD.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  unsigned b0 = at(i);
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need; ++k) {
    unsigned b = at(i + n);
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
    ++n;
  }
  return n;
}

} // namespace

std::optional<std::string> repair_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

} // namespace url_text
} // namespace shell
