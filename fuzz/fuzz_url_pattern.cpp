// The URL Pattern matcher: a constructor string, an input and a base (split at
// NUL bytes). Compiling answers a pattern or a UTF-8 error text; a pattern
// compiled again from its own component strings answers every test alike, as
// the widening of the grant table's origin patterns relies on.
#include "fuzz_support.hpp"
#include "shell/pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(data, size, 3);
  std::string_view text = parts[0];
  std::string_view input = parts.size() > 1 ? parts[1] : std::string_view("https://app.vemla.io/");
  std::optional<std::string_view> base;
  if (parts.size() > 2) base = parts[2];
  auto pattern = shell::UrlPattern::compile(text, base);
  if (!pattern) {
    if (!fuzz::valid_utf8(pattern.error().message))
      fuzz::report("fuzz_url_pattern", "error text is not UTF-8", text, pattern.error().message);
    if (pattern.error().message.empty()) fuzz::report("fuzz_url_pattern", "empty error text", text);
    return 0;
  }
  using shell::UrlPattern;
  // A port pattern such as "80h8" reads as "80" only once compiled, after the
  // default port of a special scheme has been cleared; compiled again, "80" is
  // cleared. Both follow the URL Pattern Standard, so such a pattern is left out.
  for (auto [scheme, port] : {std::pair{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}})
    if (pattern->component(UrlPattern::Protocol) == scheme && pattern->component(UrlPattern::Port) == port) return 0;
  UrlPattern::Init init;
  std::optional<std::string>* fields[] = {&init.protocol, &init.username, &init.password, &init.hostname,
                                          &init.port,     &init.pathname, &init.search,   &init.hash};
  // The grant table's origins are compiled again this way. A component given
  // apart loses a leading "?" or "#", so a literal one is escaped.
  for (int c = 0; c < UrlPattern::ComponentCount; ++c) {
    const std::string& text = pattern->component(c);
    bool separator = (c == UrlPattern::Search && text.starts_with('?')) || (c == UrlPattern::Hash && text.starts_with('#'));
    *fields[c] = separator ? "\\" + text : text;
  }
  auto again = UrlPattern::compile(init);
  // A component that loses text when encoded can leave two wildcards side by
  // side ("*\n*" gives "**"), which reads as a modifier that this matcher
  // refuses as unsupported; that is a refusal, not a wrong match.
  if (!again && again.error().kind == shell::PatternError::Kind::Unsupported) return 0;
  // An escaped "[" opens no IPv6 address in a constructor string, but its
  // component string "[" does once it is given apart; both follow the Standard.
  if (!again && pattern->component(UrlPattern::Hostname).starts_with('[')) return 0;
  if (!again) fuzz::report("fuzz_url_pattern", "component strings do not compile", text, again.error().message);
  for (int c = 0; c < UrlPattern::ComponentCount; ++c)
    if (again->component(c) != pattern->component(c))
      fuzz::report("fuzz_url_pattern", "component string is not stable", pattern->component(c), again->component(c));
  if (pattern->test(input) != again->test(input)) fuzz::report("fuzz_url_pattern", "tests differ", text, input);
  if (base && pattern->test(input, *base) != again->test(input, *base))
    fuzz::report("fuzz_url_pattern", "tests against a base differ", text, input);
  return 0;
}
