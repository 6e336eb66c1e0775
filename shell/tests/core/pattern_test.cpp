// Label globs and the URL Pattern matcher, with the URL Pattern conformance data.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include "shell/pattern.hpp"
#include "shell/text.hpp"
#include "utf8_reference.hpp"

namespace {

using shell::Glob;
using shell::PatternError;
using shell::UrlPattern;

using test_utf8::valid_utf8;

// A glob must cover the whole label. "*" stands for any run of characters, the empty run and "/"
// included, "?" for exactly one character, and brackets for one character in the set, or outside
// it after "!".
TEST(Glob, MatchesWholeLabelCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // With "a*b*c" on "aXbYbZc" the stars can take "X" and "YbZ"; "acb" fails because no c follows
  // the b. A "]" right after "[" is a member of the set, so "[]]x" matches "]x", and a "-" at the
  // end of a set is itself. The label "a\xC3\xA9" "c" is written in two pieces because the hex
  // escape would swallow the c as another digit. E5 9E A6 is one three-byte character.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "", false},
      {"vemla-battle-*", "vemla-battle-", true},
      {"vemla-battle-*", "vemla-battle-x/y", true},
      {"vemla-battle-*", "vemla-battle", false},
      {"vemla-battle-*", "Vemla-battle-x", false},
      {"private-*", "private-", true},
      {"private-*", "xprivate-", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"*-game", "vemla-game", true},
      {"*-game", "vemla-gamex", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a\xC3\xA9" "c", true},  // one character, two bytes
      {"[mp]ain", "main", true},
      {"[mp]ain", "pain", true},
      {"[mp]ain", "rain", false},
      {"[!mp]ain", "rain", true},
      {"[!mp]ain", "main", false},
      {"[]]x", "]x", true},
      {"[a-]", "-", true},
      {"x\\y", "x\\y", true},  // a backslash is itself
      {"**", "abc", true},
      // A stray byte is one character that matches only itself, never the lead
      // byte of a longer character.
      {"a\xe5*", "a\xe5\x9e\xa6", false},
      {"a\xe5*", "a\xe5", true},
      {"a\xe5*", "a\xe5x", true},
      {"a\xe5\x9e*", "a\xe5\x9e\xa6", false},
      {"*\xe5", "a\xe5\x9e\xa6", false},
      {"*\xe5*", "a\xe5\x9e\xa6", false},
      {"*\xe5*", "\xe5\x9e\xa6\xe5", true},
      {"\xe5?", "\xe5\x9e\xa6", false},
      {"?\xa6", "\xe5\x9e\xa6", false},
      {"\xe5\x9e\xa6*", "\xe5\x9e\xa6x", true},
      {"x\xc3*y", "x\xc3\xa9y", false},
      {"x?y", "x\xc0\xafy", false},  // an overlong form is two stray bytes
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.match) << c.pattern << " vs \"" << c.label << "\"";
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

// Invalid marks a glob that is broken, Unsupported one that uses syntax this matcher declines,
// here the range in "[a-z]". "[]" is broken because the "]" counts as the first member and leaves
// the set open.
TEST(Glob, RefusesMalformedAndAmbiguousSets) {
  struct Case {
    const char* pattern;
    PatternError::Kind kind;
  };
  const Case cases[] = {
      {"main[", PatternError::Kind::Invalid},
      {"[!", PatternError::Kind::Invalid},
      {"[]", PatternError::Kind::Invalid},
      {"[a-z]", PatternError::Kind::Unsupported},
      {"\xe5[", PatternError::Kind::Invalid},
      {"\"\\[\x01", PatternError::Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error().kind, c.kind) << c.pattern;
    // The message quotes the pattern with escapes, so it is valid UTF-8.
    EXPECT_NE(glob.error().message.find(shell::quote_text(c.pattern)), std::string::npos) << glob.error().message;
    EXPECT_TRUE(valid_utf8(glob.error().message)) << glob.error().message;
  }
  // Once the C++ escapes are resolved, the expected message shows the stray byte E5 as the four
  // characters \xe5.
  EXPECT_EQ(Glob::compile("\xe5[").error().message, "glob \"\\xe5[\": unclosed \"[\"");
  EXPECT_EQ(Glob::compile("\"\\[\x01").error().message, "glob \"\\\"\\\\[\\x01\": unclosed \"[\"");
}

// quote_text puts quotes around the text and a backslash before quotes and backslashes. Bytes that
// form no valid character, and the control characters tried here, become \x and two hex digits;
// valid multi-byte characters pass unchanged.
TEST(Text, QuotedInputIsValidUtf8) {
  struct Case {
    std::string text, quoted;
  };
  // In C3 A9 A9 the first two bytes are a character and stay, and the third is escaped by itself.
  // The length 5 in the last row keeps the NUL and what follows it, which converting the bare
  // literal would cut off.
  const Case cases[] = {
      {"", "\"\""},
      {"main", "\"main\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"1.0.0-\xc3", "\"1.0.0-\\xc3\""},
      {"\xc3\xa9\xa9", "\"\xc3\xa9\\xa9\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},   // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
      {std::string("a\0b\n\x7f", 5), "\"a\\x00b\\x0a\\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::quote_text(c.text), c.quoted);
    EXPECT_TRUE(valid_utf8(shell::quote_text(c.text))) << c.quoted;
  }
}

// The capability's three origin patterns: a string that names only scheme and
// host leaves the port empty and widens every later component.
TEST(UrlPattern, OriginPatternComponents) {
  for (const char* text : {"https://app.vemla.io", "https://www.vemla.io", "https://*.vemla.io"}) {
    auto pattern = UrlPattern::compile(text);
    ASSERT_TRUE(pattern) << text << ": " << pattern.error().message;
    EXPECT_EQ(pattern->component(UrlPattern::Protocol), "https");
    EXPECT_EQ(pattern->component(UrlPattern::Username), "*");
    EXPECT_EQ(pattern->component(UrlPattern::Password), "*");
    EXPECT_EQ(pattern->component(UrlPattern::Hostname), std::string(text).substr(8));
    // An empty port is not a wildcard: it matches addresses that use the scheme's default port.
    // That is why the matching test below refuses 8443 yet accepts 443 for https.
    EXPECT_EQ(pattern->component(UrlPattern::Port), "");
    EXPECT_EQ(pattern->component(UrlPattern::Pathname), "*");
    EXPECT_EQ(pattern->component(UrlPattern::Search), "*");
    EXPECT_EQ(pattern->component(UrlPattern::Hash), "*");
  }
}

TEST(UrlPattern, OriginPatternMatching) {
  auto app = UrlPattern::compile("https://app.vemla.io");
  auto any = UrlPattern::compile("https://*.vemla.io");
  ASSERT_TRUE(app && any);
  struct Case {
    const char* url;
    bool app, any;
  };
  // The star may span several labels, dots included, but the dot after it is literal, so the bare
  // domain and a host that merely ends in the same letters are refused. A trailing dot makes it a
  // different host. Input that does not parse as a URL gives a plain false, not an error.
  const Case cases[] = {
      {"https://app.vemla.io", true, true},
      {"https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13#top", true, true},
      {"https://app.vemla.io:443/", true, true},  // the default port is no port
      {"https://APP.Vemla.IO/", true, true},
      {"https://user:pw@app.vemla.io/", true, true},
      {"https://app.vemla.io:8443/", false, false},
      {"http://app.vemla.io/", false, false},
      {"wss://app.vemla.io/", false, false},
      {"https://www.vemla.io/", false, true},
      {"https://a.b.c.vemla.io/", false, true},
      {"https://vemla.io/", false, false},
      {"https://evilvemla.io/", false, false},
      {"https://app.vemla.io.evil.example/", false, false},
      {"https://app.vemla.io./", false, false},
      {"app://localhost/", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->test(c.url), c.app) << c.url;
    EXPECT_EQ(any->test(c.url), c.any) << c.url;
  }
}

TEST(UrlPattern, BadInputIsAnErrorValue) {
  struct Case {
    std::string pattern;
    std::optional<std::string> base;
    PatternError::Kind kind;
  };
  // Invalid again means broken input, while Unsupported means URL Pattern syntax that is declined:
  // named groups, regular expressions, braces and modifiers. A "(" without its end is still
  // Unsupported, not Invalid. 99999 is above the highest port, 65535, and the pattern ending in a
  // backslash has nothing left to escape. In "/?a?b" the first "?" starts the search, so the
  // second can only be a modifier.
  const Case cases[] = {
      {"/relative", std::nullopt, PatternError::Kind::Invalid},
      {"/relative", std::string("not a base"), PatternError::Kind::Invalid},
      {"https://exa mple.com", std::nullopt, PatternError::Kind::Invalid},
      {"https://example.com:99999", std::nullopt, PatternError::Kind::Invalid},
      {"https://example.com/\\", std::nullopt, PatternError::Kind::Invalid},
      {"\xFF\xFE", std::nullopt, PatternError::Kind::Invalid},
      {"https://example.com/\xC0\xAF", std::nullopt, PatternError::Kind::Invalid},
      {"https://:name.example.com", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/(\\d+)", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/(unclosed", std::nullopt, PatternError::Kind::Unsupported},
      {"https://{www.}?example.com", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/*?", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/a+", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/**", std::nullopt, PatternError::Kind::Unsupported},
      {"https://example.com/?a?b", std::nullopt, PatternError::Kind::Unsupported},
  };
  for (const auto& c : cases) {
    auto pattern = c.base ? UrlPattern::compile(c.pattern, *c.base) : UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern) << c.pattern;
    EXPECT_EQ(pattern.error().kind, c.kind) << c.pattern << ": " << pattern.error().message;
    EXPECT_FALSE(pattern.error().message.empty());
  }
}

// Generated text made of pattern syntax, URL separators and stray bytes: every
// compile answers a pattern or an error with a message, and matching a
// compiled pattern never fails loudly.
TEST(UrlPattern, GeneratedInputNeverCrashes) {
  static const std::string alphabet[] = {"https", "http", "app", ":", "/", "//", "\\", "*", "?", "#", "@", "[", "]",
                                         "{", "}", "(", ")", "+", ".", "a", "Z", "0", "8", "%", "%4", " ", "\xC3\xA9",
                                         "\xFF", "\xE2\x80\xA8", "\n", "::", "vemla.io", "-", "$", "_"};
  // The seed is fixed, so a failing text comes up again on the next run.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to eleven pieces, so the text can be empty. The shift drops the lowest eight bits,
    // which repeat with short periods in this kind of generator.
    for (int n = next() % 12; n > 0; --n) text += alphabet[(next() >> 8) % std::size(alphabet)];
    auto pattern = (next() & 1) ? UrlPattern::compile(text) : UrlPattern::compile(text, "https://example.com/a/b?c#d");
    auto glob = Glob::compile(text);
    if (glob) {
      // The answer is ignored; all that is asked is that the call returns.
      glob->matches(text);
    } else {
      EXPECT_FALSE(glob.error().message.empty()) << text;
    }
    if (!pattern) {
      EXPECT_FALSE(pattern.error().message.empty()) << text;
      continue;
    }
    ++compiled;
    pattern->test(text);
    pattern->test("https://example.com/a/b?c#d");
  }
  // Guards the test itself: if nearly all texts were refused, the test() calls above would hardly
  // run.
  EXPECT_GT(compiled, 100);
}

// ---- conformance data -------------------------------------------------------------

// Whether a constructor string uses only literal text, escapes and "*": no named
// group (":" before a name character), no regular expression "(", no braces, no
// "+", and no "?" or "*" acting as a modifier. A "?" is the search separator only
// once, before any "#", and not right after a "*".
bool uses_only_literals_and_wildcards(const std::string& s) {
  bool separated = false;  // a search or hash separator has been seen
  bool after_star = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // An escaped "?" or "#" counts as a separator as well, so a plain "?" later in the string
      // makes it unsupported.
      if (i + 1 < s.size() && (s[i + 1] == '?' || s[i + 1] == '#')) separated = true;
      // Skips the escaped character, so "\(" or "\*" is not judged as syntax. With a backslash at
      // the very end the index runs past the size and the loop just ends.
      ++i;
      after_star = false;
      continue;
    }
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+') return false;
    if (c == ':' && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (std::isalpha(n) || n == '$' || n == '_' || n >= 0x80) return false;
    }
    if (c == '*') {
      if (after_star) return false;
      after_star = true;
      continue;
    }
    // In "/a?b" the "?" starts the search; in "/a?b?c" or "/a#b?c" the last one is a modifier.
    if (c == '?') {
      if (after_star || separated) return false;
      separated = true;
    }
    if (c == '#') separated = true;
    after_star = false;
  }
  return true;
}

// WebIDL turns a lone surrogate of a USVString into U+FFFD; the data holds such
// strings, which a strict JSON reader refuses, so they are replaced first.
std::string replace_lone_surrogates(const std::string& text) {
  // The first alternative takes a high surrogate together with the low one right after it, if
  // present; the second takes a low surrogate. A pair is consumed whole, so its low half is not
  // matched again by itself.
  static const std::regex escape(R"(\\u([dD][89abAB][0-9a-fA-F]{2})(\\u[dD][c-fC-F][0-9a-fA-F]{2})?|\\u[dD][c-fC-F][0-9a-fA-F]{2})");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), escape);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(text, last, m.position() - last);
    bool paired = m[1].matched && m[2].matched;
    out += paired ? m.str() : std::string("\\ufffd");
    last = m.position() + m.length();
  }
  out.append(text, last, std::string::npos);
  return out;
}

// Runs the constructor-string cases of the shared data. A case whose pattern is given as an object
// is skipped, one with syntax beyond literals and "*" must be refused as Unsupported, and the rest
// are checked for their error, or for their eight components and, where the inputs are strings,
// the match result.
TEST(UrlPattern, ConformanceConstructorStrings) {
  const char* shared = std::getenv("VEMLA_SHARED_DIR");
  ASSERT_NE(shared, nullptr) << "VEMLA_SHARED_DIR is not set";
  std::ifstream in(std::string(shared) + "/conformance/wpt/urlpattern/resources/urlpatterntestdata.json");
  ASSERT_TRUE(in) << "conformance data not found under " << shared;
  std::stringstream text;
  text << in.rdbuf();
  auto data = nlohmann::json::parse(replace_lone_surrogates(text.str()));

  static const char* kNames[] = {"protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};
  // Cases that fail for a known reason outside the matcher; listed so that a
  // change that makes them pass shows up here. None at present.
  static const std::set<std::string> kKnownIdnaFailures = {};
  int selected = 0, passed = 0, refused = 0, unchecked_inputs = 0, known_failed = 0;
  for (const auto& entry : data) {
    const auto& p = entry["pattern"];
    bool string_form = (p.size() == 1 && p[0].is_string()) || (p.size() == 2 && p[0].is_string() && p[1].is_string());
    if (!string_form) continue;
    std::string source = p[0].get<std::string>();
    std::optional<std::string> base;
    if (p.size() == 2) base = p[1].get<std::string>();
    auto pattern = base ? UrlPattern::compile(source, *base) : UrlPattern::compile(source);
    std::string label = entry["pattern"].dump();

    // Decided from the source text alone, before the expected result is looked at: even where the
    // data expects an error, the refusal must be Unsupported.
    if (!uses_only_literals_and_wildcards(source)) {
      ++refused;
      EXPECT_TRUE(!pattern && pattern.error().kind == PatternError::Kind::Unsupported)
          << label << " uses unsupported syntax but was " << (pattern ? "accepted" : "refused as invalid");
      continue;
    }
    ++selected;
    bool ok = true;
    const bool known = kKnownIdnaFailures.count(label) > 0;
    auto fail = [&](const std::string& why) {
      ok = false;
      if (!known) ADD_FAILURE() << label << ": " << why;
    };

    if (entry["expected_obj"] == "error") {
      // The kind matters: an Unsupported refusal here would mean that the matcher declines syntax
      // which the helper above counts as plain.
      if (pattern) fail("compiled, expected an error");
      else if (pattern.error().kind != PatternError::Kind::Invalid) fail("refused as unsupported: " + pattern.error().message);
      if (ok) ++passed;
      continue;
    }
    if (!pattern) {
      fail("refused: " + pattern.error().message);
      if (known) ++known_failed;
      continue;
    }
    const auto& expected = entry["expected_obj"];
    std::vector<std::string> empty_components;
    if (entry.contains("exactly_empty_components")) empty_components = entry["exactly_empty_components"].get<std::vector<std::string>>();
    // As the data's own harness does: a component the case leaves out is empty
    // when listed so, comes from the base URL when there is one (never the
    // username or password), and is "*" otherwise.
    std::optional<shell::Url> base_url;
    if (base) {
      auto parsed = shell::parse_url(*base);
      ASSERT_TRUE(parsed) << label << ": base URL does not parse";
      base_url = *parsed;
    }
    for (int c = 0; c < UrlPattern::ComponentCount; ++c) {
      std::string want = "*";
      // The order sets the precedence: a value in expected_obj wins over the list of empty
      // components, which wins over the base URL. Without a base, a component found in neither
      // stays "*".
      if (expected.contains(kNames[c])) {
        want = expected[kNames[c]].get<std::string>();
      } else if (std::find(empty_components.begin(), empty_components.end(), kNames[c]) != empty_components.end()) {
        want = "";
      } else if (base_url && c != UrlPattern::Username && c != UrlPattern::Password) {
        const shell::Url& u = *base_url;
        switch (c) {
          case UrlPattern::Protocol: want = u.scheme; break;
          case UrlPattern::Hostname: want = u.hostname(); break;
          case UrlPattern::Port: want = u.port_text(); break;
          case UrlPattern::Pathname: want = u.pathname(); break;
          case UrlPattern::Search: want = u.query.value_or(""); break;
          default: want = u.fragment.value_or(""); break;
        }
      }
      if (pattern->component(c) != want)
        fail(std::string(kNames[c]) + " is \"" + pattern->component(c) + "\", expected \"" + want + "\"");
    }
    if (entry.contains("inputs")) {
      const auto& inputs = entry["inputs"];
      bool string_inputs = !inputs.empty() && inputs[0].is_string() && (inputs.size() == 1 || inputs[1].is_string());
      // Object inputs, and inputs expected to raise an error, are counted and printed but not run;
      // the component checks above still apply to the case.
      if (!string_inputs || entry["expected_match"] == "error") {
        ++unchecked_inputs;
      } else {
        bool matched = inputs.size() == 2 ? pattern->test(inputs[0].get<std::string>(), inputs[1].get<std::string>())
                                          : pattern->test(inputs[0].get<std::string>());
        // A null expected_match means no match. Anything else counts as a match, and its details
        // are not compared.
        bool want = !entry["expected_match"].is_null();
        if (matched != want) fail(std::string("test(") + inputs.dump() + ") is " + (matched ? "true" : "false"));
      }
    }
    if (ok) ++passed;
    if (known && ok) ADD_FAILURE() << label << " is listed as a known failure but passes";
    if (known && !ok) ++known_failed;
  }
  std::printf("urlpattern: %d/%d selected cases passed (%d known failures); %d refused as unsupported",
              passed, selected, known_failed, refused);
  if (unchecked_inputs) std::printf(" (%d with dictionary or error inputs checked by their pattern only)", unchecked_inputs);
  std::printf("\n");
  EXPECT_EQ(passed + known_failed, selected);
  EXPECT_EQ(known_failed, static_cast<int>(kKnownIdnaFailures.size()));
  // An exact count, so that a stricter helper, which would move cases to the refused group, or a
  // change in the data cannot shrink the checked set unnoticed.
  EXPECT_EQ(selected, 38);
  EXPECT_EQ(passed, selected);
}

} // namespace
