// The blocking sign-in operations behind the page commands.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "shared_signin/signout.hpp"

namespace vemla {

std::expected<bool, shared_signin::SigninFailure> mint_shared_record(const std::filesystem::path& dir,
                                                                     std::string_view access);
std::expected<bool, shared_signin::SigninFailure> adopt_shared_record(const std::filesystem::path& dir,
                                                                      std::string_view ticket);
// Whether a valid record existed.
std::expected<bool, shared_signin::SigninFailure> forget_shared_record(const std::filesystem::path& dir);

} // namespace vemla
