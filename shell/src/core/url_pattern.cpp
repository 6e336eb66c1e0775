// URL Pattern Standard: constructor strings and component patterns made of
// literal text, escapes and "*". The algorithms keep the Standard's structure
// (tokenizer, constructor string parser, URLPatternInit processing, component
// compilation) so that they can be checked against it step by step; the
// syntax this matcher does not implement is refused before it is interpreted.
#include <array>
#include <charconv>
#include <functional>

#include "shell/pattern.hpp"

namespace shell {

namespace {

using Error = PatternError;

// Invalid marks malformed input, such as broken UTF-8 or a hostname that does not parse, while
// unsupported() below marks input that this matcher declines to handle. Callers can tell the two
// apart by Error::Kind.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error{Error::Kind::Invalid, std::move(message)});
}
std::unexpected<Error> unsupported(std::string message) {
  return std::unexpected(Error{Error::Kind::Unsupported, std::move(message)});
}

// ---- UTF-8 ----------------------------------------------------------------------

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The input is known to be valid UTF-8 (checked on entry).
CodePoint decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length: 110xxxxx starts two bytes, 1110xxxx three, and anything else
  // is taken as four without a check, so the text must have passed valid_utf8 first. The mask 0x7F
  // >> n then keeps the payload bits of the lead byte, for instance 0x0F when n is 3.
  std::size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    if (b < 0x80) { ++i; continue; }
    if ((b >> 5) == 0x6) { n = 2; min = 0x80; }
    else if ((b >> 4) == 0xE) { n = 3; min = 0x800; }
    else if ((b >> 3) == 0x1E) { n = 4; min = 0x10000; }
    else return false;
    // Tested before the continuation bytes are read, so that a sequence cut off by the end of the
    // text is not followed past it.
    if (i + n > s.size()) return false;
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // min catches overlong forms: 0xC0 0xAF decodes to 0x2F, which is below the 0x80 that a
    // two-byte sequence has to reach. Surrogates and values above 0x10FFFF are rejected as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// ---- tokenizer ------------------------------------------------------------------

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// value is a view into the tokenized text, so that text must outlive the tokens. It can be
// narrower than the token: for "\*" index points at the backslash while value holds just "*", and
// a name leaves out its colon.
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string_view value;
};

// Names follow JavaScript identifiers. Outside ASCII every code point is taken
// as a name character: that can only make a pattern read as having a named
// group, which is then refused, never matched differently.
bool is_name_code_point(char32_t c, bool first) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

// The Standard's tokenizer with the "lenient" policy: a malformed piece becomes
// an invalid-char token. Component patterns, which the Standard tokenizes
// strictly, refuse such a token afterwards.
class Tokenizer {
public:
  explicit Tokenizer(std::string_view input) : input_(input) {}

  // index_ is the start of the token being read, and next_ is the position after the last decoded
  // code point. Adding a token is what moves index_ on, so a branch that adds none would loop
  // forever. The closing End token lets later code look one token ahead of a real one. The tokens
  // are moved out, so run() is good for one call.
  std::vector<Token> run() {
    while (index_ < input_.size()) {
      seek_and_next(index_);
      if (cp_ == '*') { add_default(TokenType::Asterisk); continue; }
      if (cp_ == '+' || cp_ == '?') { add_default(TokenType::OtherModifier); continue; }
      if (cp_ == '\\') {
        // A backslash at the very end has nothing to escape, and next() would read past the input.
        if (index_ == input_.size() - 1) {
          error(next_, index_);
          continue;
        }
        std::size_t escaped = next_;
        next();
        add(TokenType::EscapedChar, next_, escaped, next_ - escaped);
        continue;
      }
      if (cp_ == '{') { add_default(TokenType::Open); continue; }
      if (cp_ == '}') { add_default(TokenType::Close); continue; }
      if (cp_ == ':') {
        std::size_t pos = next_, start = pos;
        while (pos < input_.size()) {
          seek_and_next(pos);
          if (!is_name_code_point(cp_, pos == start)) break;
          pos = next_;
        }
        if (pos <= start) {
          error(start, index_);
          continue;
        }
        add(TokenType::Name, pos, start, pos - start);
        continue;
      }
      if (cp_ == '(') {
        regexp();
        continue;
      }
      add_default(TokenType::Char);
    }
    add(TokenType::End, index_, index_, 0);
    return std::move(tokens_);
  }

private:
  void next() {
    auto [cp, n] = decode(input_, next_);
    cp_ = cp;
    next_ += n;
  }
  void seek_and_next(std::size_t i) {
    next_ = i;
    next();
  }
  void add(TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    tokens_.push_back(Token{type, index_, input_.substr(value_position, value_length)});
    index_ = next_position;
  }
  void add_default(TokenType type) { add(type, next_, index_, next_ - index_); }
  void error(std::size_t next_position, std::size_t value_position) {
    add(TokenType::InvalidChar, next_position, value_position, next_position - value_position);
  }

  // Scans a parenthesized group by counting depth. If the group is malformed, the token is an
  // invalid-char holding just "(" and reading resumes right after it; unsupported_syntax
  // recognizes the failed group by that "(".
  void regexp() {
    int depth = 1;
    std::size_t pos = next_, start = pos;
    bool failed = false;
    while (pos < input_.size()) {
      seek_and_next(pos);
      if (cp_ >= 0x80 || (pos == start && cp_ == '?')) { failed = true; break; }
      if (cp_ == '\\') {
        if (pos == input_.size() - 1) { failed = true; break; }
        next();
        if (cp_ >= 0x80) { failed = true; break; }
        pos = next_;
        continue;
      }
      if (cp_ == ')') {
        if (--depth == 0) {
          pos = next_;
          break;
        }
      } else if (cp_ == '(') {
        ++depth;
        if (pos == input_.size() - 1) { failed = true; break; }
        // Looks one code point ahead for the "?" that a nested group must start with, then puts
        // next_ back so that the loop scans the "?" itself.
        std::size_t temporary = next_;
        next();
        if (cp_ != '?') { failed = true; break; }
        next_ = temporary;
      }
      pos = next_;
    }
    // After a closed group pos is past the ")", so the body is one shorter than pos - start, and
    // "()" gives 0, which counts as an error. When "(" ends the input, pos equals start and the
    // subtraction would wrap, but depth is still 1 and decides first.
    if (failed || depth != 0 || pos - start - 1 == 0) return error(start, index_);
    add(TokenType::Regexp, pos, start, pos - start - 1);
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0, next_ = 0;
  char32_t cp_ = 0;
};

// Syntax that this matcher does not implement: named groups, regular
// expressions, groups in braces, and modifiers ("?" and "+" after text, or any
// modifier after "*"). A "?" that separates the search is handled by the
// constructor parser; one that stays inside a component is refused there.
std::optional<Error> unsupported_syntax(const std::vector<Token>& tokens, std::string_view text) {
  auto refuse = [&](const char* what) {
    return Error{Error::Kind::Unsupported, "pattern \"" + std::string(text) + "\": " + what + " are not supported"};
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.type) {
      case TokenType::Name: return refuse("named groups");
      case TokenType::Regexp: return refuse("regular expression groups");
      case TokenType::Open:
      case TokenType::Close: return refuse("groups in braces");
      case TokenType::InvalidChar:
        // Other invalid characters pass here, because a ":" may still turn out to be a separator
        // of the constructor string. compile_component refuses those that remain inside a
        // component.
        if (t.value.starts_with("(")) return refuse("regular expression groups");
        break;
      case TokenType::OtherModifier:
        if (t.value == "+") return refuse("modifiers");
        break;
      case TokenType::Asterisk:
        if (i + 1 < tokens.size() &&
            (tokens[i + 1].type == TokenType::Asterisk || tokens[i + 1].type == TokenType::OtherModifier))
          return refuse("modifiers");
        break;
      default: break;
    }
  }
  return std::nullopt;
}

// ---- canonicalization -----------------------------------------------------------

using Callback = std::function<std::expected<std::string, Error>(std::string_view)>;

// Built once and then copied by the encoders below. They run a URL setter on the copy and read the
// component back, so pattern text gets the same encoding as the URLs it is compared with.
const Url& dummy_url() {
  static const Url url = [] {
    auto parsed = parse_url("https://dummy.invalid/");
    return parsed ? *parsed : Url{};
  }();
  return url;
}

// Scheme names with their default ports in decimal; "file" has none. matches_special_scheme uses
// the names, and UrlPattern::compile uses the pairs to drop a default port.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSpecialSchemes{{
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}}};

// Parses a whole URL built around the value and takes its scheme. Empty text is returned as it is,
// here and in the other encoders, because compile_component also encodes the empty prefix of a
// wildcard and that must not fail.
std::expected<std::string, Error> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto parsed = parse_url(std::string(value) + "://dummy.invalid/");
  if (!parsed) return invalid("invalid protocol \"" + std::string(value) + "\"");
  return parsed->scheme;
}

std::expected<std::string, Error> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url_set_username(url, value);
  return url.username;
}

std::expected<std::string, Error> canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url_set_password(url, value);
  return url.password;
}

// The URL setters leave a URL unchanged when the value does not parse. To tell
// that apart from a value that parses to what was already there, the setter
// runs on two URLs that differ in the component: only a failure leaves both as
// they were.
std::expected<std::string, Error> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url a = dummy_url(), b = dummy_url();
  a.host = "a.invalid";
  b.host = "b.invalid";
  url_set_hostname(a, value);
  url_set_hostname(b, value);
  // The value "a.invalid" leaves a as it was but changes b, so it is not mistaken for a failure.
  if (a.host == "a.invalid" && b.host == "b.invalid") return invalid("invalid hostname \"" + std::string(value) + "\"");
  return a.host.value_or(std::string());
}

// Checks characters and lowercases letters without parsing an address, since it may be given a
// fragment: in "[\:\:*]" the text before the wildcard is "[::", which is no address by itself.
std::expected<std::string, Error> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return invalid("invalid IPv6 hostname \"" + std::string(value) + "\"");
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::expected<std::string, Error> canonicalize_port(std::string_view value) {
  if (value.empty()) return std::string();
  Url a = dummy_url(), b = dummy_url();
  // The same two-URL test as for hostnames: the value "1" leaves a unchanged but moves b from 2 to
  // 1, so it counts as parsed.
  a.port = 1;
  b.port = 2;
  url_set_port(a, value);
  url_set_port(b, value);
  if (a.port == 1 && b.port == 2) return invalid("invalid port \"" + std::string(value) + "\"");
  return a.port ? std::to_string(*a.port) : std::string();
}

std::expected<std::string, Error> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  bool leading_slash = value.front() == '/';
  // The parser would put a "/" in front of a piece that lacks one, and would
  // read a leading "." as a dot segment; "/-" keeps both from happening and is
  // cut off again afterwards.
  std::string modified = leading_slash ? std::string() : std::string("/-");
  modified.append(value);
  Url url = dummy_url();
  url.path.clear();
  url_set_pathname(url, modified);
  std::string result = url.pathname();
  // Cuts the two added characters: "foo" went in as "/-foo" and comes out as "foo".
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

std::expected<std::string, Error> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // A "?" or "#" would end an opaque path; a constructor string never leaves one
  // in a pathname, so only a dictionary pattern can get here with one.
  if (value.find_first_of("?#") != std::string_view::npos)
    return unsupported("opaque pathname \"" + std::string(value) + "\" holds \"?\" or \"#\"");
  // URL parsing drops tabs and newlines from its input. No parser or setter runs on this path, so
  // they are removed by hand before encoding.
  std::string cleaned;
  for (char c : value)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string out;
  percent_encode_append(out, cleaned, PercentEncodeSet::C0Control);
  return out;
}

// The search and hash setters drop one leading "?" or "#" of their value; the
// pattern's own text must keep its first character, so one is put in front.
std::expected<std::string, Error> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url_set_search(url, "?" + std::string(value));
  return url.query.value_or(std::string());
}

std::expected<std::string, Error> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url_set_hash(url, "#" + std::string(value));
  return url.fragment.value_or(std::string());
}

// ---- component compilation ------------------------------------------------------

struct Options {
  char prefix = 0;  // the prefix code point, 0 for none
};
constexpr Options kDefaultOptions{0};
constexpr Options kHostnameOptions{0};
// With '/' as the prefix, a slash right before "*" belongs to the wildcard part instead of the
// fixed text before it.
constexpr Options kPathnameOptions{'/'};

struct Part {
  bool wildcard = false;  // a full wildcard; otherwise fixed text
  std::string value;      // fixed text, encoded
  std::string prefix;     // wildcard only, encoded
};

std::string escape_pattern_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Writes the parts as normalized pattern text in the Standard's syntax. The result can contain
// braces, which compile_component itself refuses, so it is not always fit to be compiled again
// here.
std::string generate_pattern_string(const std::vector<Part>& parts, Options options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    if (!part.wildcard) {
      result += escape_pattern_string(part.value);
      continue;
    }
    // Wildcards carry numeric names, so none is a custom name.
    bool needs_grouping = !part.prefix.empty() && !(part.prefix.size() == 1 && part.prefix[0] == options.prefix);
    if (!needs_grouping && part.prefix.empty() && previous && !previous->wildcard && options.prefix != 0 &&
        !previous->value.empty() && previous->value.back() == options.prefix)
      needs_grouping = true;
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    if (!previous || !previous->wildcard || needs_grouping || !part.prefix.empty())
      result += '*';
    else
      result += "(.*)";
    if (needs_grouping) result += '}';
  }
  return result;
}

std::expected<UrlPattern::ComponentMatcher, Error> compile_component(std::string_view input, const Callback& encode,
                                                                     Options options) {
  auto tokens = Tokenizer(input).run();
  if (auto refusal = unsupported_syntax(tokens, input)) return std::unexpected(*refusal);
  for (const Token& t : tokens) {
    if (t.type == TokenType::OtherModifier)
      return unsupported("pattern \"" + std::string(input) + "\": modifiers are not supported");
    // An unescaped ":" that starts no name ends up here, so an IPv6 hostname has to be written
    // "[\:\:1]"; "[::1]" is refused.
    if (t.type == TokenType::InvalidChar)
      return invalid("pattern \"" + std::string(input) + "\": \"" + std::string(t.value) + "\" is not valid here");
  }

  // Parsing a pattern string, with only text, escapes and "*" left to meet.
  std::vector<Part> parts;
  std::string pending;
  // Encodes the collected text as one run and appends it as a fixed part. It has to run before a
  // wildcard is appended and again at the end, or text would be lost or land after the wildcard.
  auto flush = [&]() -> std::optional<Error> {
    if (pending.empty()) return std::nullopt;
    auto encoded = encode(pending);
    if (!encoded) return encoded.error();
    pending.clear();
    parts.push_back(Part{false, std::move(*encoded), {}});
    return std::nullopt;
  };
  const auto& list = tokens;
  for (std::size_t i = 0; i < list.size();) {
    const Token* char_token = list[i].type == TokenType::Char ? &list[i] : nullptr;
    std::size_t j = char_token ? i + 1 : i;
    // list[j] exists even when i is the last character, because the End token follows it.
    if (list[j].type == TokenType::Asterisk) {
      std::string prefix = char_token ? std::string(char_token->value) : std::string();
      // A character that is not the component's prefix goes back to the fixed text, so "a*" yields
      // the text "a" and a wildcard without prefix. An escaped character is not considered as a
      // prefix, since char_token is set for Char tokens only.
      if (!prefix.empty() && !(prefix.size() == 1 && prefix[0] == options.prefix)) {
        pending += prefix;
        prefix.clear();
      }
      if (auto e = flush()) return std::unexpected(*e);
      auto encoded_prefix = encode(prefix);
      if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
      parts.push_back(Part{true, {}, std::move(*encoded_prefix)});
      i = j + 1;
      continue;
    }
    if (char_token || list[i].type == TokenType::EscapedChar) {
      pending += list[i].value;
      ++i;
      continue;
    }
    if (auto e = flush()) return std::unexpected(*e);
    break;  // the end token: everything else was refused above
  }

  UrlPattern::ComponentMatcher matcher;
  matcher.pattern = generate_pattern_string(parts, options);
  // n wildcards give n + 1 pieces, empty ones included: "*" gives two empty pieces, "a*" gives "a"
  // and an empty one. ComponentMatcher::matches depends on this, taking the first and last pieces
  // as the fixed ends of the value.
  std::string piece;
  for (const Part& part : parts) {
    if (!part.wildcard) {
      piece += part.value;
      continue;
    }
    piece += part.prefix;
    matcher.pieces.push_back(std::move(piece));
    // The string was moved from, so its content is unspecified until it is cleared.
    piece.clear();
    matcher.wildcard = true;
  }
  matcher.pieces.push_back(std::move(piece));
  // any is left true for a component made of wildcards alone. An empty pattern has one empty piece
  // and no wildcard, so any is false and it matches just the empty value.
  matcher.any = matcher.wildcard;
  for (const auto& p : matcher.pieces)
    if (!p.empty()) matcher.any = false;
  return matcher;
}

// True if at least one special scheme would match, so a protocol pattern such as "*" or "http*"
// counts as special too.
bool matches_special_scheme(const UrlPattern::ComponentMatcher& protocol) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (protocol.matches(name)) return true;
  return false;
}

// ---- constructor string parser --------------------------------------------------

enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

// Splits a constructor string by walking its tokens as a state machine. component_start_ and
// index_ count tokens, not bytes. Init and Authority only scan ahead, for a ":" and an "@"; what
// they find decides the state in which the same tokens are then read again.
class ConstructorParser {
public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens) : input_(input), tokens_(std::move(tokens)) {}

  std::expected<UrlPattern::Init, Error> run() {
    // Groups in braces were refused before parsing, so no component boundary
    // can fall inside one and the parser needs no group depth.
    while (index_ < tokens_.size()) {
      // change_state and rewind set this to 0, because they have already put index_ on the token
      // that the new state must look at first.
      increment_ = 1;
      if (tokens_[index_].type == TokenType::End) {
        // No ":" was found, so the pattern is relative, and its first token tells whether it
        // starts with a hash, a search or a pathname.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) change_state(State::Hash, 1);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set_state(State::Hostname);
          index_ += increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      switch (state_) {
        case State::Init:
          if (is_char(index_, ":")) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_char(index_, ":")) {
            // Must come before change_state, while component_string() still covers the protocol.
            // The flag it sets decides the next state here and the default pathname in
            // change_state.
            if (auto e = compute_protocol_matches_special_scheme()) return std::unexpected(*e);
            State next = State::Pathname;
            std::size_t skip = 1;
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An "@" means that credentials come first. If "/", "?" or "#" turns up before one, the
          // authority holds just a host and perhaps a port.
          if (is_char(index_, "@")) rewind_and_set_state(State::Username);
          else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix())
            rewind_and_set_state(State::Hostname);
          break;
        case State::Username:
          if (is_char(index_, ":")) change_state(State::Password, 1);
          else if (is_char(index_, "@")) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_char(index_, "@")) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Colons between brackets belong to the address. In "[\:\:1]:8080" the depth is 1 at the
          // first two colons and back to 0 at the third, which starts the port.
          if (is_char(index_, "[")) ++ipv6_depth_;
          else if (is_char(index_, "]")) --ipv6_depth_;
          else if (is_char(index_, ":") && ipv6_depth_ == 0) change_state(State::Port, 1);
          else if (is_char(index_, "/")) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Port:
          // The slash is part of the pathname, so no token is skipped for it, while "?" and "#"
          // are separators and are left out of their components.
          if (is_char(index_, "/")) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      index_ += increment_;
    }
    // A hostname without a port means the default port. Left unset, the port would become "*" in
    // UrlPattern::compile and match every port.
    if (result_.hostname && !result_.port) result_.port = std::string();
    return std::move(result_);
  }

private:
  std::optional<std::string>& field(State s) {
    switch (s) {
      case State::Protocol: return result_.protocol;
      case State::Username: return result_.username;
      case State::Password: return result_.password;
      case State::Hostname: return result_.hostname;
      case State::Port: return result_.port;
      case State::Pathname: return result_.pathname;
      case State::Search: return result_.search;
      default: return result_.hash;
    }
  }

  void change_state(State next, std::size_t skip) {
    // Stores the component that ends here. This must happen before index_ moves, since
    // component_string() takes index_ as the end.
    if (state_ != State::Init && state_ != State::Authority && state_ != State::Done) field(state_) = component_string();
    if (state_ != State::Init && next != State::Done) {
      auto in = [](State s, std::initializer_list<State> set) {
        for (State x : set)
          if (x == s) return true;
        return false;
      };
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(next, {State::Port, State::Pathname, State::Search, State::Hash}) && !result_.hostname)
        result_.hostname = std::string();
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname, State::Port}) &&
          in(next, {State::Search, State::Hash}) && !result_.pathname)
        result_.pathname = protocol_special_ ? std::string("/") : std::string();
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname, State::Port,
                      State::Pathname}) &&
          next == State::Hash && !result_.search)
        result_.search = std::string();
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state_ = s;
  }
  // Looking past the end gives the End token, whose empty value equals no separator, so the
  // look-ahead for "//" needs no bounds check.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  // Escaped characters count as separators too. An unescaped "?" is an OtherModifier token and
  // does not pass here; is_search_prefix handles it separately.
  bool is_char(std::size_t i, std::string_view value) const {
    const Token& t = safe_token(i);
    if (t.value != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    // Also keeps index_ - 1 from wrapping below.
    if (index_ == 0) return true;
    auto previous = safe_token(index_ - 1).type;
    return previous != TokenType::Name && previous != TokenType::Regexp && previous != TokenType::Close &&
           previous != TokenType::Asterisk;
  }

  // Turns token positions back into byte offsets and cuts the raw text, backslashes included,
  // because compile_component will tokenize it again. The End token's index is the input's length,
  // so the last component reaches the end.
  std::string component_string() const {
    std::size_t start = safe_token(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }

  std::optional<Error> compute_protocol_matches_special_scheme() {
    // The matcher serves this one test and is dropped; UrlPattern::compile compiles the protocol
    // again from the stored text.
    auto protocol = compile_component(component_string(), canonicalize_protocol, kDefaultOptions);
    if (!protocol) return protocol.error();
    if (matches_special_scheme(*protocol)) protocol_special_ = true;
    return std::nullopt;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPattern::Init result_;
  std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::Init;
};

// ---- URLPatternInit processing ("pattern" type) ----------------------------------

bool is_absolute_pathname_pattern(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (p.size() < 2) return false;
  return (p[0] == '\\' && p[1] == '/') || (p[0] == '{' && p[1] == '/');
}

// Strips the optional ":", "?" and "#" delimiters and fills in components from the base URL. What
// neither side gives stays unset, and compile turns it into "*".
std::expected<UrlPattern::Init, Error> process_init(const UrlPattern::Init& init) {
  UrlPattern::Init result;
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    if (!parsed) return invalid("invalid base URL \"" + *init.base_url + "\"");
    base = std::move(*parsed);
    const Url& b = *base;
    bool p = init.protocol.has_value(), h = init.hostname.has_value(), port = init.port.has_value();
    bool path = init.pathname.has_value(), s = init.search.has_value(), hash = init.hash.has_value();
    // Text from the base is literal, so it is escaped to keep a "*" or ":" in it from being read
    // as pattern syntax.
    if (!p) result.protocol = escape_pattern_string(b.scheme);
    if (!p && !h) result.hostname = escape_pattern_string(b.host.value_or(std::string()));
    if (!p && !h && !port) result.port = b.port ? std::to_string(*b.port) : std::string();
    if (!p && !h && !port && !path) result.pathname = escape_pattern_string(b.pathname());
    if (!p && !h && !port && !path && !s) result.search = escape_pattern_string(b.query.value_or(std::string()));
    if (!p && !h && !port && !path && !s && !hash)
      result.hash = escape_pattern_string(b.fragment.value_or(std::string()));
  }
  if (init.protocol) {
    std::string_view v = *init.protocol;
    if (v.ends_with(':')) v.remove_suffix(1);
    result.protocol = std::string(v);
  }
  if (init.username) result.username = init.username;
  if (init.password) result.password = init.password;
  if (init.hostname) result.hostname = init.hostname;
  if (init.port) result.port = init.port;
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname replaces what follows the last slash of the base path: base "/a/b" with
    // "c*" gives "/a/c*". An opaque base path has no segments to resolve against.
    if (base && !base->opaque_path && !is_absolute_pathname_pattern(pathname)) {
      std::string base_path = escape_pattern_string(base->pathname());
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    result.pathname = std::move(pathname);
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (v.starts_with('?')) v.remove_prefix(1);
    result.search = std::string(v);
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (v.starts_with('#')) v.remove_prefix(1);
    result.hash = std::string(v);
  }
  return result;
}

// Looks at raw pattern text, before tokenizing, to choose the hostname encoder, so an escaped or
// braced "[" has to be recognized as well.
bool hostname_is_ipv6(std::string_view p) {
  if (p.size() < 2) return false;
  return p[0] == '[' || (p[0] == '{' && p[1] == '[') || (p[0] == '\\' && p[1] == '[');
}

// Line terminators are the characters that the Standard's "." does not match.
bool has_line_terminator(std::string_view v) {
  if (v.find_first_of("\r\n") != std::string_view::npos) return true;
  return v.find("\xE2\x80\xA8") != std::string_view::npos || v.find("\xE2\x80\xA9") != std::string_view::npos;
}

} // namespace

// ---- UrlPattern -----------------------------------------------------------------

bool UrlPattern::ComponentMatcher::matches(std::string_view value) const {
  if (!wildcard) return value == pieces.front();
  // Comes before the any shortcut, so that even "*" does not match a value with a line terminator.
  if (has_line_terminator(value)) return false;
  if (any) return true;
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  // The length test keeps the two ends from sharing characters: "ab*ba" must not match "aba",
  // although that value both starts with "ab" and ends with "ba".
  if (value.size() < first.size() + last.size() || !value.starts_with(first) || !value.ends_with(last)) return false;
  // Each piece between two wildcards is taken where it first occurs, which
  // leaves the most room for the pieces after it.
  std::size_t pos = first.size();
  std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // The search stops at end so that a middle piece cannot use text reserved for the last one:
    // "a*bc*c" fails on "abc", because "bc" is looked for in "ab".
    auto at = value.substr(0, end).find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces[i].size();
  }
  return true;
}

std::expected<UrlPattern, PatternError> UrlPattern::compile(std::string_view constructor_string,
                                                            std::optional<std::string_view> base_url) {
  // Must come first, since the tokenizer's decode() relies on valid sequences and could read past
  // the end otherwise.
  if (!valid_utf8(constructor_string)) return invalid("pattern is not valid UTF-8");
  auto tokens = Tokenizer(constructor_string).run();
  if (auto refusal = unsupported_syntax(tokens, constructor_string)) return std::unexpected(*refusal);
  auto init = ConstructorParser(constructor_string, std::move(tokens)).run();
  if (!init) return std::unexpected(init.error());
  if (!base_url && !init->protocol)
    return invalid("pattern \"" + std::string(constructor_string) + "\" is relative and has no base URL");
  if (base_url) {
    if (!valid_utf8(*base_url)) return invalid("base URL is not valid UTF-8");
    init->base_url = std::string(*base_url);
  }
  return compile(*init);
}

std::expected<UrlPattern, PatternError> UrlPattern::compile(const Init& init) {
  for (const auto* v : {&init.protocol, &init.username, &init.password, &init.hostname, &init.port, &init.pathname,
                        &init.search, &init.hash, &init.base_url})
    if (*v && !valid_utf8(**v)) return invalid("pattern component is not valid UTF-8");
  auto processed = process_init(init);
  if (!processed) return std::unexpected(processed.error());
  Init& p = *processed;
  // An unset component matches anything. After this loop all eight are set, which the dereferences
  // below rely on.
  for (auto* v : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash})
    if (!*v) *v = "*";
  // A parsed URL has no port when it is the scheme's default, so "https" with "443" must be
  // compiled as an empty port to match. The comparison is on exact pattern text: "http*" with "80"
  // keeps its port.
  for (const auto& [name, port] : kSpecialSchemes)
    if (*p.protocol == name && *p.port == port) *p.port = std::string();

  UrlPattern pattern;
  auto set = [&](Component c, const std::string& text, const Callback& encode, Options options) -> std::optional<Error> {
    auto compiled = compile_component(text, encode, options);
    if (!compiled) return compiled.error();
    pattern.components_[c] = std::move(*compiled);
    return std::nullopt;
  };
  if (auto e = set(Protocol, *p.protocol, canonicalize_protocol, kDefaultOptions)) return std::unexpected(*e);
  if (auto e = set(Username, *p.username, canonicalize_username, kDefaultOptions)) return std::unexpected(*e);
  if (auto e = set(Password, *p.password, canonicalize_password, kDefaultOptions)) return std::unexpected(*e);
  if (auto e = set(Hostname, *p.hostname, hostname_is_ipv6(*p.hostname) ? Callback(canonicalize_ipv6_hostname)
                                                                         : Callback(canonicalize_hostname),
                   kHostnameOptions))
    return std::unexpected(*e);
  if (auto e = set(Port, *p.port, canonicalize_port, kDefaultOptions)) return std::unexpected(*e);
  // The protocol has to be compiled by now, since it decides how the pathname is encoded and
  // whether "/" is a wildcard prefix.
  if (matches_special_scheme(pattern.components_[Protocol])) {
    if (auto e = set(Pathname, *p.pathname, canonicalize_pathname, kPathnameOptions)) return std::unexpected(*e);
  } else {
    if (auto e = set(Pathname, *p.pathname, canonicalize_opaque_pathname, kDefaultOptions)) return std::unexpected(*e);
  }
  if (auto e = set(Search, *p.search, canonicalize_search, kDefaultOptions)) return std::unexpected(*e);
  if (auto e = set(Hash, *p.hash, canonicalize_hash, kDefaultOptions)) return std::unexpected(*e);
  return pattern;
}

bool UrlPattern::test(const Url& url) const {
  // A parsed URL's components never hold a line terminator (the parser drops or
  // percent-encodes them), so a component that is nothing but wildcards needs
  // no look at the URL at all.
  auto check = [&](Component c, std::string_view value) { return components_[c].any || components_[c].matches(value); };
  if (!check(Protocol, url.scheme) || !check(Username, url.username) || !check(Password, url.password)) return false;
  if (!check(Hostname, url.host ? std::string_view(*url.host) : std::string_view())) return false;
  if (!components_[Port].any) {
    // A port has at most five digits, so eight characters are enough. An absent port leaves n at 0
    // and is compared as empty text.
    char buffer[8];
    std::size_t n = 0;
    if (url.port) n = static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, *url.port).ptr - buffer);
    if (!components_[Port].matches(std::string_view(buffer, n))) return false;
  }
  if (!components_[Pathname].any && !components_[Pathname].matches(url.pathname())) return false;
  if (!check(Search, url.query ? std::string_view(*url.query) : std::string_view())) return false;
  return check(Hash, url.fragment ? std::string_view(*url.fragment) : std::string_view());
}

// Input or a base that does not parse gives false, not an error. A relative input without a base
// fails to parse and so matches nothing.
bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  if (base_url) {
    auto base = parse_url(*base_url);
    if (!base) return false;
    auto url = parse_url(input, &*base);
    return url && test(*url);
  }
  auto url = parse_url(input);
  return url && test(*url);
}

} // namespace shell
