// The call check: may this page, in this window, call this command?
#include "shell/call_check.hpp"

#include <optional>

namespace shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kLocalHost = "localhost";

bool labels_admit(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  for (const auto& glob : grant.webview_patterns)
    if (glob.matches(webview_label)) return true;
  for (const auto& glob : grant.window_patterns)
    if (glob.matches(window_label)) return true;
  return false;
}

// The caller's address, parsed on first use: a call that is refused by its key,
// its labels or a Local grant never pays for the parse. A page makes its calls
// with one address over and over (its origin, or its current address), so the
// last parse on this thread is kept and reused while the text stays the same;
// parsing is a pure function of the text, so the reuse changes no answer.
class CallerAddress {
public:
  explicit CallerAddress(std::string_view text) : text_(text) {}
  const Url* get() {
    if (!looked_up_) {
      looked_up_ = true;
      thread_local Remembered last;
      if (!last.filled || last.text != text_) {
        last.text.assign(text_);
        last.url.reset();
        if (auto url = parse_url(text_)) last.url = std::move(*url);
        last.filled = true;
      }
      url_ = last.url ? &*last.url : nullptr;
    }
    return url_;
  }

private:
  struct Remembered {
    bool filled = false;
    std::string text;
    std::optional<Url> url;
  };
  std::string_view text_;
  bool looked_up_ = false;
  const Url* url_ = nullptr;
};

bool caller_admits(const CallerContext& caller, bool local, CallerAddress& address) {
  if (caller.kind == CallerContext::Kind::Local) return local;
  if (local || !caller.pattern) return false;
  const Url* url = address.get();
  return url && caller.pattern->test(*url);
}

bool exempt(const AppContext& ctx, std::string_view key, bool local) {
  if (key == kFetchChannelDataCommand) return true;
  return !key.starts_with(kPluginPrefix) && local && !ctx.has_app_manifest;
}

} // namespace

bool is_local_caller(std::string_view caller_address) {
  if (caller_address == kAssetRoot) return true;
  auto url = parse_url(caller_address);
  if (!url) return false;
  auto host = url_host(*url);
  return url->scheme == kAssetScheme && host && *host == kLocalHost;
}

std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_call(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, std::string_view caller_address, bool local) {
  CallerAddress address(caller_address);
  std::vector<const CommandGrant*> admitted;
  bool refused = false;

  if (auto denied = ctx.denied_grants.find(command_key); denied != ctx.denied_grants.end()) {
    // A denial looks at the kind of page only, never at the labels.
    for (const auto& grant : denied->second) {
      if (caller_admits(grant.caller, local, address)) {
        refused = true;
        break;
      }
    }
  }
  if (!refused) {
    auto found = ctx.grants.find(command_key);
    if (found != ctx.grants.end()) {
      admitted.reserve(found->second.size());
      for (const auto& grant : found->second)
        if (labels_admit(grant, window_label, webview_label) && caller_admits(grant.caller, local, address))
          admitted.push_back(&grant);
    }
    refused = admitted.empty();
  }
  if (refused && !exempt(ctx, command_key, local)) return std::unexpected(CallRefusal{not_allowed_text(command_key)});
  return admitted;
}

std::string not_allowed_text(std::string_view command_key) {
  std::string text = "Command ";
  text.append(command_key).append(" not allowed by ACL");
  return text;
}

std::string plugin_not_found_text(std::string_view plugin) {
  std::string text = "plugin ";
  text.append(plugin).append(" not found");
  return text;
}

std::string command_not_found_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not found");
  return text;
}

} // namespace shell
