// Semantic version parsing (semver.org 2.0.0).
#include "config/semver.hpp"

#include <charconv>

#include "shell/text.hpp"

namespace config {

namespace {

// Turns a version text into three numbers and two optional tails, or into an error text that
// quotes the whole input. The tails are cut off first, so the number loop sees only the core. The
// numbers are checked before the tails, and the first problem found ends the parse.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-]; in a pre-release a numeric one may
// not have a leading zero.
std::optional<std::string> check_identifiers(std::string_view part, std::string_view what, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    auto dot = part.find('.', start);
    auto id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part ends here too: "1.0.0-" passes "" and the first pass finds no identifier.
    if (id.empty()) return std::string(what) + " has an empty identifier";
    bool numeric = true;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // The whole character is named, so that the text stays valid UTF-8.
      if (!is_identifier_char(id[i]))
        return std::string(what) + " holds " + shell::quote_text(id.substr(i, shell::utf8_char_length(id, i)));
      numeric = numeric && is_digit(id[i]);
    }
    // A lone "0" passes, and so does "0a", which is not numeric. Build metadata passes false for
    // the rule, so "007" is kept.
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
      return std::string(what) + " identifier " + shell::quote_text(id) + " has a leading zero";
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

} // namespace

std::expected<shell::SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&](std::string why) {
    return std::unexpected("version " + shell::quote_text(text) + ": " + why);
  };
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  // Build metadata goes first because it may hold a "-": in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first dash separates, so "1.2.3-rc-1" gives "rc-1". The flag tells "1.0.0-" from
  // "1.0.0".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  std::uint64_t numbers[3] = {};
  const char* names[3] = {"major", "minor", "patch"};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? core.find('.', pos) : core.size();
    if (end == std::string_view::npos) return fail("needs three numbers separated by \".\"");
    auto digits = core.substr(pos, end - pos);
    if (digits.empty()) return fail(std::string(names[i]) + " is empty");
    for (char c : digits)
      if (!is_digit(c)) return fail(std::string(names[i]) + " is not a decimal number");
    if (digits.size() > 1 && digits[0] == '0') return fail(std::string(names[i]) + " has a leading zero");
    // Only digits get here, so the one possible failure is a value above 64 bits.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[i]);
    if (ec != std::errc()) return fail(std::string(names[i]) + " is too large");
    pos = end + 1;
  }

  shell::SemanticVersion version{numbers[0], numbers[1], numbers[2], {}, {}};
  if (has_pre) {
    if (auto why = check_identifiers(pre, "pre-release", true)) return fail(*why);
    version.pre_release = std::string(pre);
  }
  if (has_build) {
    if (auto why = check_identifiers(build, "build metadata", false)) return fail(*why);
    version.build = std::string(build);
  }
  return version;
}

} // namespace config
