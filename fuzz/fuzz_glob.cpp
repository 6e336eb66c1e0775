// The label glob against a plain reference matcher: a pattern and a label
// (split at the first NUL) must compile, refuse and match alike in both.
#include "fuzz_support.hpp"
#include "shell/pattern.hpp"

#include <optional>

namespace {

// The text as characters: a well-formed UTF-8 sequence is one, any other
// byte is one of its own.
std::vector<std::string> characters(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte only suggests a length, and the next line confirms it. C3 A9 passes as one
    // character of two bytes, while C3 followed by x is not valid, so C3 is taken alone and x
    // comes next.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + n > s.size() || !fuzz::valid_utf8(s.substr(i, n))) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Each token other than Any takes exactly one character of the label. The fields c and set have
// meaning only for the kind named beside them.
struct Token {
  enum Kind { Char, Any, One, Set } kind;
  std::string c;                 // Char
  std::vector<std::string> set;  // Set
  bool negated = false;
};

enum class Refusal { None, Invalid, Unsupported };

// Walks the pattern once from the left and stops at the first refusal. The tokens left in out are
// then incomplete and must not be matched.
Refusal compile(const std::vector<std::string>& p, std::vector<Token>& out) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == "*") {
      out.push_back({Token::Any});
      ++i;
    } else if (p[i] == "?") {
      out.push_back({Token::One});
      ++i;
    } else if (p[i] == "[") {
      Token t{Token::Set};
      std::size_t j = i + 1;
      // An exclamation mark negates only directly after the bracket. Anywhere later it is an
      // ordinary member.
      if (j < p.size() && p[j] == "!") t.negated = true, ++j;
      bool first = true, closed = false;
      for (; j < p.size(); ++j) {
        // A closing bracket in first place is a member, so []a] is the set of ] and a, while []
        // alone never closes and is Invalid.
        if (p[j] == "]" && !first) {
          closed = true;
          break;
        }
        // A dash between two members would be a range and is Unsupported, but in [-a] and [a-] it
        // stands for itself. The answer comes before the closing bracket is looked for, so an
        // unclosed [a-z is Unsupported too, not Invalid.
        if (p[j] == "-" && !first && j + 1 < p.size() && p[j + 1] != "]") return Refusal::Unsupported;
        t.set.push_back(p[j]);
        first = false;
      }
      if (!closed) return Refusal::Invalid;
      out.push_back(t);
      i = j + 1;
    } else {
      out.push_back({Token::Char, p[i]});
      ++i;
    }
  }
  return Refusal::None;
}

bool match(const std::vector<Token>& t, const std::vector<std::string>& l) {
  // can[i][j]: tokens from i match label characters from j.
  std::vector<std::vector<char>> can(t.size() + 1, std::vector<char>(l.size() + 1, 0));
  // No tokens match an empty rest. The other cells of this row stay 0, so label characters left
  // over at the end are a mismatch.
  can[t.size()][l.size()] = 1;
  // Both loops run backwards because a cell depends on the row below it and on the cell to its
  // right. For a* and abc, the star row fills with 1 from the right, and then a matches the first
  // character and finds 1 at can[1][1].
  for (std::size_t i = t.size(); i-- > 0;) {
    for (std::size_t j = l.size() + 1; j-- > 0;) {
      const Token& k = t[i];
      bool ok = false;
      // A star either matches nothing and passes to the next token, or takes one character and
      // stays in force.
      if (k.kind == Token::Any) ok = can[i + 1][j] || (j < l.size() && can[i][j + 1]);
      else if (j < l.size()) {
        bool here = k.kind == Token::One || (k.kind == Token::Char && k.c == l[j]);
        if (k.kind == Token::Set) {
          bool in = false;
          for (const auto& m : k.set) in = in || m == l[j];
          // A character fits a plain set when it is found and a negated set when it is not.
          here = in != k.negated;
        }
        ok = here && can[i + 1][j + 1];
      }
      can[i][j] = ok;
    }
  }
  return can[0][0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // the reference is quadratic
  auto parts = fuzz::split(data, size, 2);
  // Without a NUL byte the label is empty, which is still a useful case: the pattern * matches it
  // and ? does not.
  std::string_view pattern = parts[0], label = parts.size() > 1 ? parts[1] : std::string_view();
  std::vector<Token> tokens;
  Refusal expected = compile(characters(pattern), tokens);
  auto glob = shell::Glob::compile(pattern);
  if (!glob) {
    if (!fuzz::valid_utf8(glob.error().message)) fuzz::report("fuzz_glob", "error text is not UTF-8", glob.error().message);
    // The kind of refusal must agree as well, not just the fact of it.
    auto kind = glob.error().kind == shell::PatternError::Kind::Invalid ? Refusal::Invalid : Refusal::Unsupported;
    if (kind != expected) fuzz::report("fuzz_glob", "refused otherwise than the reference", pattern, glob.error().message);
    return 0;
  }
  if (expected != Refusal::None) fuzz::report("fuzz_glob", "compiled what the reference refuses", pattern);
  if (glob->matches(label) != match(tokens, characters(label)))
    fuzz::report("fuzz_glob", glob->matches(label) ? "matches, the reference does not" : "does not match, the reference does",
                 pattern, label);
  return 0;
}
