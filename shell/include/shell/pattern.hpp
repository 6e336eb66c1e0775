// Label globs and URL Pattern matching for the permission model.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/url.hpp"

namespace shell {

struct PatternError {
  // Invalid: the text is not a pattern at all (the URL Pattern Standard throws).
  // Unsupported: a valid pattern that uses syntax this matcher does not implement
  // (named groups, regular expressions, groups in braces, modifiers); it is
  // refused so that it can never be matched wrongly.
  enum class Kind { Invalid, Unsupported };
  Kind kind = Kind::Invalid;
  std::string message;
};

// A compiled glob: "*" any run (also "/" and the empty run), "?" one character,
// "[...]" a set ("[!...]" its complement), anything else itself. Case-sensitive,
// whole-text match. A character is a UTF-8 code point; a stray byte counts as
// one and matches only itself, never the first byte of a longer character. Sets hold single characters only: a "-" between two members would read
// as a range in other glob dialects, so such a set is refused.
class Glob {
public:
  static std::expected<Glob, PatternError> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

private:
  struct Token {
    enum class Kind { Literal, AnyRun, OneChar, Set } kind;
    std::string text;  // Literal: the text; Set: the members, one code point each
    bool negated = false;
  };
  enum class Shape { Exact, Prefix, General };

  std::string text_;
  std::vector<Token> tokens_;
  Shape shape_ = Shape::General;
  std::string literal_;  // Exact: the whole text; Prefix: the text before "*"
  bool literal_ascii_ = true;  // Prefix: every byte of literal_ is ASCII

  Glob() = default;
  bool match_general(std::string_view label) const;
};

// A URL Pattern compiled from a constructor string whose components are made of
// literal text, escapes and "*". Anything else (named groups, regular
// expressions, groups in braces, modifiers) is refused at compile time with
// PatternError::Kind::Unsupported.
class UrlPattern {
public:
  struct Init {  // a URLPatternInit dictionary
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash, base_url;
  };
  static std::expected<UrlPattern, PatternError> compile(std::string_view constructor_string,
                                                         std::optional<std::string_view> base_url = std::nullopt);
  static std::expected<UrlPattern, PatternError> compile(const Init& init);

  bool test(const Url& url) const;
  bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;

  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, ComponentCount };
  // The component pattern strings after compilation ("*" for a wildcard).
  const std::string& component(int index) const { return components_[index].pattern; }

  // One compiled component: the literal pieces between its wildcards.
  struct ComponentMatcher {
    std::string pattern;
    std::vector<std::string> pieces;  // wildcards + 1 pieces; one piece when there is no wildcard
    bool wildcard = false;            // at least one "*"
    bool any = false;                 // nothing but wildcards: every value matches
    bool matches(std::string_view value) const;
  };

private:
  ComponentMatcher components_[ComponentCount];
};

} // namespace shell
