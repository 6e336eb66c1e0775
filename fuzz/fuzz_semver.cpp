// The semantic version parser against the semver.org grammar: the same texts
// are versions, a version's parts give the text back, and every error text is
// valid UTF-8 and quotes the input.
#include "config/semver.hpp"
#include "fuzz_support.hpp"
#include "shell/text.hpp"

#include <regex>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;  // std::regex is slow on long texts
  std::string_view text = fuzz::text(data, size);
  static const std::regex grammar(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((-((0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((\+([0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*))?$)");
  std::match_results<std::string_view::const_iterator> m;
  bool grammatical = std::regex_match(text.begin(), text.end(), m, grammar);
  auto fits = [&](int group) {  // a number that fits in 64 bits
    std::string digits = m[group].str();
    return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
  };
  bool expected = grammatical && fits(1) && fits(2) && fits(3);

  auto v = config::parse_semantic_version(text);
  if (!v) {
    if (!fuzz::valid_utf8(v.error())) fuzz::report("fuzz_semver", "error text is not UTF-8", v.error());
    if (!v.error().starts_with("version " + shell::quote_text(text) + ": "))
      fuzz::report("fuzz_semver", "error text does not quote the input", text, v.error());
    if (expected) fuzz::report("fuzz_semver", "refused a version", text, v.error());
    return 0;
  }
  if (!expected) fuzz::report("fuzz_semver", "accepted what is no version", text);
  std::string back = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  if (!v->pre_release.empty()) back += "-" + v->pre_release;
  if (!v->build.empty()) back += "+" + v->build;
  if (back != text) fuzz::report("fuzz_semver", "parts do not give the text back", text, back);
  return 0;
}
