// Semantic versions: "MAJOR.MINOR.PATCH", an optional pre-release after "-" and
// optional build metadata after "+".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace config {

std::expected<shell::SemanticVersion, std::string> parse_semantic_version(std::string_view text);

} // namespace config
