// Environment and text helpers shared by start-up and the sign-in glue.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemla {

bool is_valid_utf8(std::string_view text);
// Decodes the scalar value at text[i]; its length in bytes, 0 when the bytes
// there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_env_var(const char* name);
// Trims Unicode white space (valid UTF-8 assumed) at both ends.
std::string_view trim_unicode_space(std::string_view text);

} // namespace vemla
