// The compiled-in application context and its builder.
#pragma once

#include <string_view>

#include "config/page_assets.hpp"
#include "shell/context.hpp"

namespace config {

// Builds the whole context from constants: settings, product information, icon,
// permission sets, the resolved grant table (every pattern compiled here, once)
// and the empty denied table. `assets` is moved into a box the context owns.
// `page_api_script` is the shell's page-side API script, the one entry of
// global_api_scripts; it is the caller's (the shell's) constant text, so the
// context only refers to it. The built-in texts all compile; should one ever
// fail, the process ends with status 101 after one diagnostic line.
shell::AppContext build_app_context(PageAssets assets, std::string_view page_api_script);

} // namespace config
