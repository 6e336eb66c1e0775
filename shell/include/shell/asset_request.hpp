// Answering a request for the application's own page address from its assets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell {

struct AssetResponse {
  int status = 200;
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// The page for `request_uri` (an "app://localhost/..." address): the path, then
// the path with ".html", then with "/index.html", then "/index.html". Status 500
// with an empty body when none of them is in the assets.
AssetResponse answer_asset_request(const Assets& assets, std::string_view request_uri);

// The content type of an answered asset: HTML by its doctype or opening tag and
// PNG by its signature; otherwise by the key's extension for scripts and style
// sheets; anything else is "application/octet-stream".
std::string asset_content_type(std::string_view key, const std::vector<std::uint8_t>& bytes);

} // namespace shell
