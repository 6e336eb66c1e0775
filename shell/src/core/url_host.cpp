// The URL host parser: IPv6, IPv4, opaque hosts and domains (UTS 46 through ICU).
#include "shell/url.hpp"
#include "url_text.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <array>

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

constexpr std::array<bool, 128> kForbiddenDomainBytes = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = true;
  for (char c : std::string_view("#%/:<>?@[\\]^|")) t[static_cast<unsigned char>(c)] = true;
  t[0x7f] = true;
  return t;
}();

// The forbidden host code points, the C0 controls, '%' and DEL.
bool is_forbidden_domain_byte(unsigned char c) { return c < 0x80 && kForbiddenDomainBytes[c]; }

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

// UTS 46 with the URL Standard's settings: Bidi and joiner checks on,
// nontransitional, STD3 rules only when strict. The object is opened once and
// never changed, so every thread may use it at the same time.
const UIDNA* uts46(bool be_strict) {
  static constexpr std::uint32_t options =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  static const UIDNA* const lenient = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  if (!be_strict) return lenient;
  static const UIDNA* const strict = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options | UIDNA_USE_STD3_RULES, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return strict;
}

// ICU reports the hyphen rules and the DNS length rules as errors; the URL
// Standard turns the hyphen rules off (CheckHyphens false) and the length rules
// too unless strict (VerifyDnsLength is beStrict).
constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

const char* describe_uts46_errors(std::uint32_t errors) {
  if (errors & UIDNA_ERROR_BIDI) return "a label breaks the Bidi rule";
  if (errors & UIDNA_ERROR_CONTEXTJ) return "a joiner is out of context";
  if (errors & UIDNA_ERROR_DISALLOWED) return "disallowed code point";
  if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) return "invalid A-label";
  if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "a label starts with a combining mark";
  if (errors & kDnsLengthErrors) return "too long for DNS";
  if (errors & kHyphenErrors) return "misplaced hyphen";
  return "invalid label";
}

// The work UTS 46 does grows faster than the host: canonical reordering
// inserts each combining mark by scanning back over the marks before it,
// ICU's Punycode encoder scans a label once for each distinct non-ASCII code
// point in it, and ICU moves the rest of the host each time it replaces a
// label by its A-label. The encoder's worst case is a label of distinct
// two-byte letters that U+FDFA (three bytes, mapped to 18 code points) fills
// out to the 1,000 code points ICU takes in a label. So a host that needs that
// processing is refused past this many bytes, which keeps the slowest host
// found to about 2.2 ms a parse on the development machine (the best of many
// runs; 3.2 ms with the machine loaded): one such label of 328 letters and 37
// U+FDFA. Combining marks in descending classes cost 0.3 ms here, where 4,095
// of them took 24 ms under the former bound of 8 KiB. DNS takes names of at
// most 253 octets. ASCII hosts, which are only lower-cased, cost linear time
// and have no such bound.
constexpr std::size_t kMaxUts46Host = 768;

// UTS 46 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF instead of
// "ss"; ICU 72's tables predate that, so the one code point is mapped first.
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

// Unicode ToASCII through ICU. Ill-formed UTF-8 reads as U+FFFD there, which
// is disallowed, as the standard's UTF-8 decode followed by ToASCII has it.
std::expected<std::string, UrlError> uts46_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = uts46(be_strict);
  if (!idna) return fail("domain to ASCII is unavailable");
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (status == U_INPUT_TOO_LONG_ERROR) return fail("domain to ASCII failed: a label is too long");
    if (U_FAILURE(status)) return fail(std::string("domain to ASCII failed: ") + u_errorName(status));
    std::uint32_t ignored = kHyphenErrors | (be_strict ? 0 : kDnsLengthErrors);
    if (info.errors & ~ignored) return fail(std::string("domain to ASCII failed: ") + describe_uts46_errors(info.errors & ~ignored));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail("domain to ASCII failed");
}

} // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict) {
  // An ASCII domain only needs lower-casing: UTS 46 maps nothing else in ASCII,
  // an ASCII-only domain cannot break the Bidi or joiner rules, and its
  // A-labels are taken as written.
  if (!be_strict) {
    std::string lower(domain.size(), '\0');
    bool forbidden = false;
    std::size_t i = 0;
    for (; i < domain.size(); ++i) {
      auto b = static_cast<unsigned char>(domain[i]);
      if (b >= 0x80) break;
      forbidden |= is_forbidden_domain_byte(b);
      lower[i] = ascii_lower(static_cast<char>(b));
    }
    if (i == domain.size()) {
      if (lower.empty()) return fail("empty host");
      if (forbidden) return fail("host contains a forbidden code point");
      return lower;
    }
  }
  if (domain.size() > kMaxUts46Host) return fail("international host is too long");
  auto result = [&] {
    if (domain.find("\xE1\xBA\x9E") == std::string_view::npos) return uts46_to_ascii(domain, be_strict);
    std::string text(domain);
    premap_newer_uts46(text);
    return uts46_to_ascii(text, be_strict);
  }();
  if (!result) return result;
  return check_ascii_domain(std::move(*result));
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
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

} // namespace shell
