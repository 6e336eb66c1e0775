// Text helpers for the shell's parsers and their error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Length of the UTF-8 character that starts at text[i]: the length of a
// well-formed sequence (no overlong form, no surrogate, nothing past U+10FFFF),
// or 1 for a byte that does not start one, which counts as a character of its own.
std::size_t utf8_char_length(std::string_view text, std::size_t i);

// The text in double quotes, as error texts show input: well-formed UTF-8 is kept,
// a quote or backslash gets a backslash, and control characters and bytes that
// are not part of a well-formed sequence are written "\xNN". The result is always
// valid UTF-8, whatever the input.
std::string quote_text(std::string_view text);

} // namespace shell
