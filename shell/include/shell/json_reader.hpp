// The JSON reader for page calls: request bodies and channel messages.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// The value of a JSON text, or nothing when it is not JSON (or nests deeper
// than 1,024 levels). Same values as nlohmann's parser, in a fraction of its time
// on the large string arguments that update chunks carry.
std::optional<nlohmann::json> read_json(std::string_view text);

} // namespace shell
