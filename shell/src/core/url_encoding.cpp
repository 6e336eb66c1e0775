// Percent-encoding and UTF-8 repair for the URL parser.
#include "shell/url.hpp"
#include "url_text.hpp"

#include <array>

namespace shell {
namespace {

// Escapes bytes as %XX according to byte tables, undoes such escapes, and replaces ill-formed
// UTF-8 with U+FFFD. Both encoding entry points append to the caller's string through encode_from,
// which reports the index where it ended: percent_encode_append picks a table by set and drops
// that index, while percent_encode_run takes the caller's table and hands the index back. Repair
// first looks for an ill-formed sequence and builds a new string only when it finds one.
constexpr char kHex[] = "0123456789ABCDEF";

using url_text::EncodeRun;

// Indexed by the numeric value of PercentEncodeSet, so the entries must stay in the order of its
// enumerators.
constexpr std::array<EncodeRun, 8> kWholeInput = {
    EncodeRun(PercentEncodeSet::C0Control, ""), EncodeRun(PercentEncodeSet::Fragment, ""),
    EncodeRun(PercentEncodeSet::Query, ""),     EncodeRun(PercentEncodeSet::SpecialQuery, ""),
    EncodeRun(PercentEncodeSet::Path, ""),      EncodeRun(PercentEncodeSet::Userinfo, ""),
    EncodeRun(PercentEncodeSet::Component, ""), EncodeRun(PercentEncodeSet::FormUrlencoded, ""),
};

void append_byte(std::string& out, unsigned char b, const EncodeRun& run) {
  if (run.encode.has[b]) {
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 0xf]};
    out.append(escape, 3);
  } else {
    out += static_cast<char>(b);
  }
}

// Runs of bytes that stay as they are are copied whole.
std::size_t encode_from(std::string& out, std::string_view input, std::size_t i, const EncodeRun& run) {
  while (i < input.size()) {
    std::size_t plain = i;
    while (plain < input.size() && !run.either.has[static_cast<unsigned char>(input[plain])]) ++plain;
    out.append(input.data() + i, plain - i);
    if (plain == input.size()) return plain;
    auto b = static_cast<unsigned char>(input[plain]);
    // The stop byte is neither written nor consumed; the returned index points at it.
    if (run.stops.has[b]) return plain;
    append_byte(out, b, run);
    i = plain + 1;
  }
  return i;
}

} // namespace

void percent_encode_append(std::string& out, std::string_view input, PercentEncodeSet set) {
  encode_from(out, input, 0, kWholeInput[static_cast<std::size_t>(set)]);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // An incomplete or non-hex escape is copied literally: "%4" and "%zz" come out unchanged.
    // Output is not scanned again, so "%2541" gives "%41".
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

std::size_t percent_encode_run(std::string& out, std::string_view input, const EncodeRun& run) {
  if (input.empty()) return 0;
  // The first byte is written without a look at run.stops, so a call on non-empty input consumes
  // at least one byte even when it begins on a stop byte.
  append_byte(out, static_cast<unsigned char>(input[0]), run);
  return encode_from(out, input, 1, run);
}

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed
// (the maximal-subpart rule then replaces one byte at a time).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  // Past the end this yields 0x100, which lies outside every byte range tested below, so truncated
  // sequences fail without separate bounds checks.
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned b1 = at(i + 1);
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate.
    unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    if (b1 < lo || b1 > hi) return 0;
    return cont(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned b1 = at(i + 1);
    // F0 needs at least 90 to avoid overlong forms, and F4 at most 8F to stay within U+10FFFF.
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
    // Only the first continuation byte has the narrowed range. E2 82 41 gives 2, leaving 41 to be
    // read on its own; ED A0 80 gives 1, as A0 exceeds 9F.
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
    ++n;
  }
  return n;
}

} // namespace

// An empty optional means the input, possibly empty, is already well-formed and can be used as it
// is.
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
      // The subpart is at least one byte long, so the loop always advances.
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
