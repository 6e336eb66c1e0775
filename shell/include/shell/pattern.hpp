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
  std::string message;
};

// A compiled glob: "*" any run (also "/" and the empty run), "?" one character,
// "[...]" a set ("[!...]" its complement), anything else itself. Case-sensitive,
// whole-text match.
class Glob {
public:
  static std::expected<Glob, PatternError> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

private:
  struct Token;
  std::string text_;
  std::vector<Token> tokens_;
  Glob() = default;
public:
  ~Glob();
  Glob(const Glob&);
  Glob(Glob&&) noexcept;
  Glob& operator=(const Glob&);
  Glob& operator=(Glob&&) noexcept;
};

// A URL Pattern compiled from a constructor string whose components are made of
// literal text, escapes and "*". Anything else (named groups, regular
// expressions, modifiers) is refused at compile time.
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

  // The component pattern strings after compilation ("*" for a wildcard).
  const std::string& component(int index) const { return components_[index].pattern; }
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, ComponentCount };

private:
  struct Part;
  struct ComponentMatcher {
    std::string pattern;
    std::vector<Part> parts;
    bool matches(std::string_view value) const;
    ComponentMatcher();
    ~ComponentMatcher();
    ComponentMatcher(const ComponentMatcher&);
    ComponentMatcher(ComponentMatcher&&) noexcept;
    ComponentMatcher& operator=(const ComponentMatcher&);
    ComponentMatcher& operator=(ComponentMatcher&&) noexcept;
  };
  ComponentMatcher components_[ComponentCount];
};

} // namespace shell
