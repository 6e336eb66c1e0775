// What the fuzz targets share: a report that stops the run, an independent
// UTF-8 check, and splitting one input into parts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_reference.hpp"

namespace fuzz {

[[noreturn]] inline void report(const char* target, const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "%s: %s\n  first:  %.*s\n  second: %.*s\n", target, what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

using test_utf8::valid_utf8;

// The input split at NUL bytes into at most `most` parts (the last keeps any
// further NUL).
inline std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, std::size_t most) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    auto nul = all.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(all.substr(0, nul));
    all.remove_prefix(nul + 1);
  }
  parts.push_back(all);
  return parts;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace fuzz
