#pragma once
// Small text helpers shared by the library's sources (not installed).

#include <string_view>

namespace shared_signin::detail {

// Trims Unicode white space (the White_Space property) at both ends of UTF-8
// text, ASCII spaces and line ends included.
std::string_view trim_white_space(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace shared_signin::detail
