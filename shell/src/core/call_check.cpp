// The call check: may this page, in this window, call this command?
#include "shell/call_check.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kLocalHost = "localhost";

// One matching pattern from either list is enough. A grant with both lists empty admits no label.
bool labels_admit(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  for (const auto& glob : grant.webview_patterns)
    if (glob.matches(webview_label)) return true;
  for (const auto& glob : grant.window_patterns)
    if (glob.matches(window_label)) return true;
  return false;
}

constexpr std::size_t kRememberedCallers = 4;

// A null url in a used slot records that the text did not parse, so a bad address is not parsed
// again while it is remembered.
struct RememberedCaller {
  std::string text;
  std::shared_ptr<const Url> url;
  std::uint64_t last_use = 0;  // 0: the slot is empty
};

// The clock is raised before each stamp, so a used slot never carries the 0 that marks an empty
// one.
struct RememberedCallers {
  std::array<RememberedCaller, kRememberedCallers> slots;
  std::uint64_t clock = 0;
};

// The caller's address, parsed on first use: a call that is refused by its key,
// its labels or a Local grant never pays for the parse.
class CallerAddress {
public:
  explicit CallerAddress(std::string_view text) : text_(text) {}
  // The pointer is borrowed and final: a null here means there is no usable address, and get()
  // will not try to parse one.
  explicit CallerAddress(const Url* parsed) : looked_up_(true), url_(parsed) {}
  const Url* get() {
    // A flag of its own, not a null test on url_, so that a failed parse is not repeated for the
    // next grant.
    if (!looked_up_) {
      looked_up_ = true;
      held_ = parse_caller_address(text_);
      url_ = held_.get();
    }
    return url_;
  }

private:
  std::string_view text_;
  bool looked_up_ = false;
  const Url* url_ = nullptr;
  // Shares ownership of the record, so url_ stays valid even if the remembered slot is
  // overwritten.
  std::shared_ptr<const Url> held_;
};

// Local entries match only local pages, and Remote entries only other pages. The address is parsed
// only once a Remote entry with a compiled pattern needs it.
bool caller_admits(const CallerContext& caller, bool local, CallerAddress& address) {
  if (caller.kind == CallerContext::Kind::Local) return local;
  if (local || !caller.pattern) return false;
  const Url* url = address.get();
  return url && caller.pattern->test(*url);
}

// Consulted only after a refusal. Apart from the channel-data command, it lets through commands
// without the plugin prefix, called from a local page, when the application has no manifest of its
// own.
bool exempt(const AppContext& ctx, std::string_view key, bool local) {
  if (key == kFetchChannelDataCommand) return true;
  return !key.starts_with(kPluginPrefix) && local && !ctx.has_app_manifest;
}

// Denials are read first and override any grant. The pointers returned point into ctx.grants, so
// that table must stay unchanged while they are used. An exempt call succeeds with an empty list,
// so an empty list does not mean refusal.
std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_with(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, CallerAddress& address, bool local) {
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
      // All matching grants are collected, not just the first. Labels are tested before the caller
      // because the caller test may have to parse the address.
      for (const auto& grant : found->second)
        if (labels_admit(grant, window_label, webview_label) && caller_admits(grant.caller, local, address))
          admitted.push_back(&grant);
    }
    refused = admitted.empty();
  }
  if (refused && !exempt(ctx, command_key, local)) return std::unexpected(CallRefusal{not_allowed_text(command_key)});
  return admitted;
}

} // namespace

// Keeps the last few addresses of each thread, so no lock is needed. The shared pointer returned
// outlives the replacement of its slot.
std::shared_ptr<const Url> parse_caller_address(std::string_view caller_address) {
  thread_local RememberedCallers remembered;
  RememberedCaller* oldest = &remembered.slots[0];
  for (auto& slot : remembered.slots) {
    if (slot.last_use != 0 && slot.text == caller_address) {
      slot.last_use = ++remembered.clock;
      return slot.url;
    }
    // Empty slots hold 0 and are therefore filled before a used one is replaced. With last uses 5,
    // 2, 7 and 4, the second slot is taken.
    if (slot.last_use < oldest->last_use) oldest = &slot;
  }
  std::shared_ptr<const Url> url;
  if (auto parsed = parse_url(caller_address)) url = std::make_shared<const Url>(std::move(*parsed));
  oldest->text.assign(caller_address);
  oldest->url = url;
  oldest->last_use = ++remembered.clock;
  return url;
}

bool is_local_caller(std::string_view caller_address, const Url* parsed) {
  if (caller_address == kAssetRoot) return true;
  if (!parsed || parsed->scheme != kAssetScheme) return false;
  auto host = url_host(*parsed);
  return host && *host == kLocalHost;
}

bool is_local_caller(std::string_view caller_address) {
  // Tested here as well, so that the bare root address does not take up a remembered slot.
  if (caller_address == kAssetRoot) return true;
  return is_local_caller(caller_address, parse_caller_address(caller_address).get());
}

// `local` is taken as given and not derived from the address, so the caller must work it out
// first, as is_local_caller does.
std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_call(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, std::string_view caller_address, bool local) {
  CallerAddress address(caller_address);
  return check_with(ctx, command_key, window_label, webview_label, address, local);
}

// For a caller that already holds the parsed address. With a null caller_url no Remote entry
// matches.
std::expected<std::vector<const CommandGrant*>, CallRefusal>
check_call(const AppContext& ctx, std::string_view command_key, std::string_view window_label,
           std::string_view webview_label, const Url* caller_url, bool local) {
  CallerAddress address(caller_url);
  return check_with(ctx, command_key, window_label, webview_label, address, local);
}

// Also the message of the refusal above; the key appears whole, including any plugin prefix.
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
