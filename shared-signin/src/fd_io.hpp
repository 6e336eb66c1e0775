#pragma once

#include <string_view>

namespace shared_signin::detail {

// Writes all bytes, going on after short writes and signals; errors end it
// silently (the callers ignore write errors by design).
void write_all(int fd, std::string_view bytes);

}  // namespace shared_signin::detail
