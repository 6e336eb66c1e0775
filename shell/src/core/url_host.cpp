// The URL host parser: IPv6, IPv4, opaque hosts and domains (UTS 46 via libidn2).
#include "shell/url.hpp"
#include "url_text.hpp"

#include <idn2.h>

#include <array>
#include <cstring>

namespace shell {
namespace {

using namespace url_text;

std::unexpected<UrlError> fail(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
  case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
  case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
    return true;
  default:
    return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// ---- IPv6 ----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };
  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && c() != -1 && is_ascii_hex(static_cast<char>(c()))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          int number = c() - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c() == ':') {
      ++p;
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----------------------------------------------------------------

// A number part in decimal, octal ("0" prefix) or hex ("0x"); values beyond
// 2^32 are clamped since they fail in any case.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned d;
    if (radix == 16 && is_ascii_hex(ch))
      d = static_cast<unsigned>(hex_value(ch));
    else if (is_ascii_digit(ch) && static_cast<unsigned>(ch - '0') < radix)
      d = static_cast<unsigned>(ch - '0');
    else
      return std::nullopt;
    value = value * radix + d;
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

// Splits on '.' into at most five views; answers false when there are more.
bool split_dots(std::string_view s, std::array<std::string_view, 5>& parts, std::size_t& count) {
  count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (count == parts.size()) return false;
    parts[count++] = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char ch : last)
    if (!is_ascii_digit(ch)) all_digits = false;
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view s) {
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  // A trailing dot is tolerated, so a fifth, empty part is allowed.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (!split_dots(s, parts, count) || count > 4) return fail("IPv4 address has too many parts");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return fail("IPv4 address part is not a number");
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail("IPv4 address part is out of range");
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return fail("IPv4 address is out of range");
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

// ---- Domains -------------------------------------------------------------

// libidn2 over one NUL-free UTF-8 text; its return code, and the A-label form in out.
int idn2_map(const std::string& text, std::string& out, int flags = IDN2_NONTRANSITIONAL) {
  char* result = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                          reinterpret_cast<std::uint8_t**>(&result), flags);
  if (rc == IDN2_OK && result) out.assign(result);
  idn2_free(result);
  return rc;
}

// libidn2's Punycode buffer holds one DNS label, so a long label fails there too.
bool is_length_error(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// The errors libidn2 raises for IDNA 2008's hyphen and DNS length rules, which
// the URL Standard switches off (CheckHyphens and VerifyDnsLength false).
bool is_hyphen_or_length_error(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || is_length_error(rc);
}

bool starts_with_xn(std::string_view s) {
  return s.size() >= 4 && ascii_lower(s[0]) == 'x' && ascii_lower(s[1]) == 'n' && s[2] == '-' && s[3] == '-';
}

// Turns libidn2's A-label answer for a text without dots back into mapped code points.
std::optional<std::u32string> a_label_to_code_points(std::string_view a_label) {
  if (starts_with_xn(a_label)) return punycode_decode(a_label.substr(4));
  std::u32string out;
  for (char ch : a_label) out += static_cast<char32_t>(static_cast<unsigned char>(ascii_lower(ch)));
  return out;
}

// Maps a piece of a label that contains no hyphen. Long pieces are cut
// before each ASCII run's last character so that a combining mark that follows
// still meets its base when libidn2 normalises.
std::optional<std::u32string> map_piece(std::string_view piece) {
  std::u32string out;
  if (is_ascii(piece)) {
    for (char ch : piece) out += static_cast<char32_t>(static_cast<unsigned char>(ascii_lower(ch)));
    return out;
  }
  std::string mapped;
  int rc = idn2_map(std::string(piece), mapped);
  if (rc == IDN2_OK) return a_label_to_code_points(mapped);
  if (!is_length_error(rc)) return std::nullopt;
  auto is_high = [&](std::size_t k) { return static_cast<unsigned char>(piece[k]) >= 0x80; };
  std::size_t i = 0;
  while (i < piece.size()) {
    std::size_t k = i;
    while (k < piece.size() && !is_high(k)) ++k;
    std::size_t ascii_end = (k < piece.size() && k > i) ? k - 1 : k;
    for (std::size_t m = i; m < ascii_end; ++m) out += static_cast<char32_t>(static_cast<unsigned char>(ascii_lower(piece[m])));
    if (k == piece.size()) break;
    std::size_t j = k;
    while (j < piece.size() && is_high(j)) ++j;
    if (idn2_map(std::string(piece.substr(ascii_end, j - ascii_end)), mapped) != IDN2_OK) return std::nullopt;
    auto cps = a_label_to_code_points(mapped);
    if (!cps) return std::nullopt;
    out += *cps;
    i = j;
  }
  return out;
}

// Punycode takes time quadratic in a label's length, and libidn2 refuses
// labels beyond DNS's 63 octets, so labels longer than this that our own code
// would encode fail instead: no resolver would take them, and a huge host
// cannot stall the parser.
constexpr std::size_t kMaxEncodedLabel = 1024;

// One label with non-ASCII code points to its ASCII form.
std::optional<std::string> unicode_label_to_ascii(std::string_view label) {
  std::string mapped;
  int rc = idn2_map(std::string(label), mapped);
  if (rc == IDN2_OK) return mapped;
  if (!is_hyphen_or_length_error(rc) || label.size() > kMaxEncodedLabel) return std::nullopt;
  // Hyphens neither map nor combine, so the label can be mapped piece by piece.
  std::u32string cps;
  std::size_t start = 0;
  while (start <= label.size()) {
    std::size_t dash = label.find('-', start);
    std::string_view piece = label.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (!piece.empty()) {
      auto m = map_piece(piece);
      if (!m) return std::nullopt;
      cps += *m;
    }
    if (dash == std::string_view::npos) break;
    cps += U'-';
    start = dash + 1;
  }
  bool ascii = true;
  for (char32_t c : cps)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out;
    for (char32_t c : cps) out += static_cast<char>(c);
    return out;
  }
  auto encoded = punycode_encode(cps);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// An ASCII label of a domain that also holds non-ASCII labels: lower-cased,
// and an A-label must decode to a valid label that encodes back to itself.
std::optional<std::string> ascii_label(std::string_view label) {
  std::string lower;
  lower.reserve(label.size());
  for (char ch : label) lower += ascii_lower(ch);
  if (!starts_with_xn(lower)) return lower;
  if (lower.size() > kMaxEncodedLabel) return std::nullopt;
  auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string text;
  for (char32_t c : *decoded) append_utf8(text, c);
  if (is_ascii(text)) return std::nullopt;
  auto again = unicode_label_to_ascii(text);
  if (!again || *again != lower) return std::nullopt;
  return lower;
}

// Label by label, for domains that libidn2 refused only for hyphens or length.
std::optional<std::string> domain_by_labels(std::string_view domain) {
  std::string out;
  std::size_t i = 0, label_start = 0;
  auto finish_label = [&](std::string_view label) -> bool {
    auto converted = is_ascii(label) ? ascii_label(label) : unicode_label_to_ascii(label);
    if (!converted) return false;
    out += *converted;
    return true;
  };
  while (i < domain.size()) {
    std::size_t at = i;
    char32_t cp = next_code_point(domain, i);
    // UTS 46 maps the ideographic and full-width full stops to '.'.
    if (cp == U'.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
      if (!finish_label(domain.substr(label_start, at - label_start))) return std::nullopt;
      out += '.';
      label_start = i;
    }
  }
  if (!finish_label(domain.substr(label_start))) return std::nullopt;
  return out;
}

// UTS 46 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF instead of
// "ss"; libidn2's tables predate that, so the one code point is mapped first.
void premap_newer_uts46(std::string& text) {
  static constexpr std::string_view capital_sharp_s = "\xE1\xBA\x9E";
  for (std::size_t at = text.find(capital_sharp_s); at != std::string::npos; at = text.find(capital_sharp_s, at))
    text.replace(at, capital_sharp_s.size(), "\xC3\x9F");
}

std::expected<std::string, UrlError> check_ascii_domain(std::string result) {
  if (result.empty()) return fail("empty host");
  for (char ch : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch)))
      return fail("host contains a forbidden code point");
  return result;
}

} // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict) {
  // An ASCII domain only needs lower-casing.
  if (!be_strict && is_ascii(domain)) {
    std::string lower;
    lower.reserve(domain.size());
    for (char ch : domain) lower += ascii_lower(ch);
    return check_ascii_domain(std::move(lower));
  }
  // ASCII code points come out of the mapping as they are (but for case), so a
  // forbidden one fails now, and a NUL cannot reach the C interface. '<' and
  // '>' are the exception: followed by U+0338 they normalise to U+226E/U+226F.
  for (char ch : domain)
    if (ch != '<' && ch != '>' && is_forbidden_domain_byte(static_cast<unsigned char>(ch)))
      return fail("host contains a forbidden code point");
  std::string text(domain);
  premap_newer_uts46(text);
  std::string result;
  int flags = IDN2_NONTRANSITIONAL | (be_strict ? IDN2_USE_STD3_ASCII_RULES : 0);
  int rc = idn2_map(text, result, flags);
  if (rc != IDN2_OK) {
    if (be_strict || !is_hyphen_or_length_error(rc))
      return fail(std::string("domain to ASCII failed: ") + idn2_strerror_name(rc));
    auto by_labels = domain_by_labels(text);
    if (!by_labels) return fail("domain to ASCII failed");
    result = std::move(*by_labels);
  }
  return check_ascii_domain(std::move(result));
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("IPv6 address is not closed");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (char ch : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return fail("host contains a forbidden code point");
    std::string out;
    percent_encode_append(out, input, PercentEncodeSet::C0Control);
    return out;
  }
  if (input.empty()) return fail("empty host");
  std::string decoded = percent_decode(input);
  if (auto repaired = repair_utf8(decoded)) decoded = std::move(*repaired);
  auto ascii = domain_to_ascii(decoded, false);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

} // namespace shell
