// The call check that every page call passes before any handler sees it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/url.hpp"

namespace shell {

// A caller address parsed, or null when the text is not a URL. The last few
// texts parsed on this thread are remembered, so a page calling over and over
// (or a few pages calling in turn) pays for its parse once; parsing is a pure
// function of the text, so the reuse changes no answer.
std::shared_ptr<const Url> parse_caller_address(std::string_view caller_address);

// Whether a caller address is one of the application's own pages: the asset
// scheme with the host "localhost", whatever the port and path. The second form
// takes the address already parsed (null: not a URL).
bool is_local_caller(std::string_view caller_address);
bool is_local_caller(std::string_view caller_address, const Url* parsed);

struct CallRefusal {
  std::string message;  // "Command {} not allowed by ACL"
};

// The grants (pointers into the table) that admit the call, in table order, or a
// refusal. The denied table is consulted first; a key that the grant table lacks
// is refused whatever its name. The internal channel-data command and, while
// has_app_manifest is off, application commands from local callers are exempt
// from a refusal and admitted with the grants that matched (possibly none).
// The caller address is parsed only when a Remote grant has to be tried, at most
// once per call. The context is read, never changed.
std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_call(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, std::string_view caller_address, bool local);
// The same check for a caller address already parsed (null: not a URL).
std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_call(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, const Url* caller_url, bool local);

// The shell's internal command that fetches pending channel data for a page.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__SHELL__|fetch_channel_data";

// Dispatch answers of the shell.
std::string not_allowed_text(std::string_view command_key);      // "Command {} not allowed by ACL"
std::string plugin_not_found_text(std::string_view plugin);      // "plugin {} not found"
std::string command_not_found_text(std::string_view command);    // "Command {} not found"

} // namespace shell
