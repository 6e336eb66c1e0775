// Label globs of the permission model.
#include <cstdint>

#include "shell/pattern.hpp"
#include "shell/text.hpp"

namespace shell {

namespace {

// Whether the set (its members stored back to back) holds the character c.
bool set_holds(std::string_view members, std::string_view c) {
  for (std::size_t i = 0; i < members.size();) {
    std::size_t n = utf8_char_length(members, i);
    if (members.substr(i, n) == c) return true;
    i += n;
  }
  return false;
}

// Whether a character of the text ends exactly at byte `end`.
bool ends_on_boundary(std::string_view text, std::size_t end) {
  std::size_t i = 0;
  while (i < end) i += utf8_char_length(text, i);
  return i == end;
}

} // namespace

std::expected<Glob, PatternError> Glob::compile(std::string_view text) {
  Glob glob;
  glob.text_ = std::string(text);
  auto& tokens = glob.tokens_;
  auto literal = [&](std::string_view piece) {
    if (tokens.empty() || tokens.back().kind != Token::Kind::Literal)
      tokens.push_back(Token{Token::Kind::Literal, {}, false});
    tokens.back().text.append(piece);
  };

  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '*') {
      // Runs of "*" mean the same as one.
      if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun)
        tokens.push_back(Token{Token::Kind::AnyRun, {}, false});
      ++i;
    } else if (c == '?') {
      tokens.push_back(Token{Token::Kind::OneChar, {}, false});
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      Token set{Token::Kind::Set, {}, false};
      if (j < text.size() && text[j] == '!') {
        set.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, so "[]]" is the set of "]".
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        if (text[j] == '-' && !first && j + 1 < text.size() && text[j + 1] != ']')
          return std::unexpected(PatternError{PatternError::Kind::Unsupported,
                                              "glob " + quote_text(glob.text_) + ": character ranges are not supported"});
        std::size_t n = utf8_char_length(text, j);
        set.text.append(text.substr(j, n));
        j += n;
        first = false;
      }
      if (!closed)
        return std::unexpected(PatternError{PatternError::Kind::Invalid, "glob " + quote_text(glob.text_) + ": unclosed \"[\""});
      tokens.push_back(std::move(set));
      i = j + 1;
    } else {
      std::size_t n = utf8_char_length(text, i);
      literal(text.substr(i, n));
      i += n;
    }
  }

  // Most labels are matched against plain text or text with one trailing "*";
  // those get a direct comparison instead of the general matcher.
  if (tokens.empty()) {
    glob.shape_ = Shape::Exact;
  } else if (tokens.size() == 1 && tokens[0].kind == Token::Kind::Literal) {
    glob.shape_ = Shape::Exact;
    glob.literal_ = tokens[0].text;
  } else if (tokens.size() == 1 && tokens[0].kind == Token::Kind::AnyRun) {
    glob.shape_ = Shape::Prefix;
  } else if (tokens.size() == 2 && tokens[0].kind == Token::Kind::Literal && tokens[1].kind == Token::Kind::AnyRun) {
    glob.shape_ = Shape::Prefix;
    glob.literal_ = tokens[0].text;
    for (char c : glob.literal_) glob.literal_ascii_ = glob.literal_ascii_ && static_cast<unsigned char>(c) < 0x80;
  } else {
    glob.shape_ = Shape::General;
  }
  return glob;
}

bool Glob::matches(std::string_view label) const {
  switch (shape_) {
    case Shape::Exact: return label == literal_;
    case Shape::Prefix:
      if (!label.starts_with(literal_)) return false;
      // The prefix must end between two characters of the label: a stray lead
      // byte at its end is a character of its own, not the start of the label's.
      if (literal_ascii_) return true;
      return ends_on_boundary(label, literal_.size());
    case Shape::General: break;
  }
  return match_general(label);
}

// Greedy matching with one backtrack point: on a mismatch only the most recent
// "*" needs to take one more character, since any earlier "*" could only hand
// characters on to it.
bool Glob::match_general(std::string_view label) const {
  std::size_t t = 0, p = 0;           // token index, position in label
  std::size_t literal_offset = 0;     // progress inside a literal token
  std::size_t star_token = SIZE_MAX;  // the token after the last "*"
  std::size_t star_pos = 0;           // where that "*"'s run currently ends

  while (true) {
    bool ok = false;
    if (t == tokens_.size()) {
      if (p == label.size()) return true;
    } else {
      const Token& token = tokens_[t];
      switch (token.kind) {
        case Token::Kind::AnyRun:
          star_token = t + 1;
          star_pos = p;
          ++t;
          continue;
        case Token::Kind::Literal:
          // Character by character: a stray byte matches only the same stray
          // byte, never the first byte of a longer character.
          if (p < label.size()) {
            std::size_t n = utf8_char_length(token.text, literal_offset);
            if (utf8_char_length(label, p) == n && label.compare(p, n, token.text, literal_offset, n) == 0) {
              p += n;
              literal_offset += n;
              if (literal_offset == token.text.size()) {
                literal_offset = 0;
                ++t;
              }
              ok = true;
            }
          }
          break;
        case Token::Kind::OneChar:
          if (p < label.size()) {
            p += utf8_char_length(label, p);
            ++t;
            ok = true;
          }
          break;
        case Token::Kind::Set:
          if (p < label.size()) {
            std::size_t n = utf8_char_length(label, p);
            if (set_holds(token.text, label.substr(p, n)) != token.negated) {
              p += n;
              ++t;
              ok = true;
            }
          }
          break;
      }
    }
    if (ok) continue;
    if (star_token == SIZE_MAX || star_pos >= label.size()) return false;
    star_pos += utf8_char_length(label, star_pos);
    p = star_pos;
    t = star_token;
    literal_offset = 0;
  }
}

} // namespace shell
