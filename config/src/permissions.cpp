// Building the permission sets from their names, the grant lists, and the
// resolution of a capability against permission sets.
#include <set>

#include "config/permissions.hpp"
#include "shell/text.hpp"

namespace config {

std::string permission_identifier(std::string_view kind, std::string_view command) {
  std::string id(kind);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

namespace {

void add_command_entries(shell::PermissionManifest& set, std::string_view command) {
  auto allow = permission_identifier("allow-", command);
  auto deny = permission_identifier("deny-", command);
  set.entries.emplace(allow, shell::PermissionEntry{allow, {std::string(command)}, {}});
  set.entries.emplace(deny, shell::PermissionEntry{deny, {}, {std::string(command)}});
}

} // namespace

shell::PermissionManifests build_permission_sets() {
  shell::PermissionManifests sets;
  shell::PermissionManifest app;
  for (auto command : app_commands()) add_command_entries(app, command);
  sets.emplace(std::string(kAppPermissionSetKey), std::move(app));

  for (const auto& platform : platform_permission_sets()) {
    shell::PermissionManifest set;
    for (auto command : platform.commands) add_command_entries(set, command);
    shell::PermissionGroup group{"default", "", {}};
    // Plugin defaults name allow- entries of their own set; the "core" group
    // names other sets' groups and is stored as written.
    bool plugin = platform.key != "core";
    for (auto member : platform.default_members)
      group.members.push_back(plugin ? permission_identifier("allow-", member) : std::string(member));
    set.default_group = std::move(group);
    sets.emplace(std::string(platform.key), std::move(set));
  }
  return sets;
}

namespace {

// An origin pattern of the table admits every page of the hosts it names: a
// path that is absent, empty or "/" and a query or fragment that is absent or
// empty become "*". The matcher itself keeps the URL Pattern rules, under which
// "https://host/" would admit the root page alone.
std::expected<shell::UrlPattern, shell::PatternError> compile_origin_pattern(std::string_view text) {
  using shell::UrlPattern;
  auto pattern = UrlPattern::compile(text);
  if (!pattern) return pattern;
  const std::string& path = pattern->component(UrlPattern::Pathname);
  bool widen_path = path.empty() || path == "/";
  bool widen_search = pattern->component(UrlPattern::Search).empty();
  bool widen_hash = pattern->component(UrlPattern::Hash).empty();
  if (!widen_path && !widen_search && !widen_hash) return pattern;
  UrlPattern::Init init;
  init.protocol = pattern->component(UrlPattern::Protocol);
  init.username = pattern->component(UrlPattern::Username);
  init.password = pattern->component(UrlPattern::Password);
  init.hostname = pattern->component(UrlPattern::Hostname);
  init.port = pattern->component(UrlPattern::Port);
  init.pathname = widen_path ? "*" : path;
  // A component given apart loses a leading "?" or "#", as the separator it would
  // be in an address; an escape keeps a literal one.
  auto kept = [](const std::string& component, char separator) {
    return component.starts_with(separator) ? "\\" + component : component;
  };
  init.search = widen_search ? "*" : kept(pattern->component(UrlPattern::Search), '?');
  init.hash = widen_hash ? "*" : kept(pattern->component(UrlPattern::Hash), '#');
  return UrlPattern::compile(init);
}

} // namespace

std::expected<std::vector<shell::CommandGrant>, shell::PatternError>
make_grant_list(const shell::AppCapability& capability) {
  auto labels = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<shell::Glob>, shell::PatternError> {
    std::vector<shell::Glob> globs;
    globs.reserve(texts.size());
    for (const auto& text : texts) {
      auto glob = shell::Glob::compile(text);
      if (!glob) return std::unexpected(glob.error());
      globs.push_back(std::move(*glob));
    }
    return globs;
  };
  auto grant = [&](shell::CallerContext caller) -> std::expected<shell::CommandGrant, shell::PatternError> {
    auto windows = labels(capability.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = labels(capability.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    return shell::CommandGrant{std::move(caller), std::move(*windows), std::move(*webviews), std::nullopt};
  };

  std::vector<shell::CommandGrant> list;
  list.reserve(capability.remote_origins.size() + 1);
  if (capability.local) {
    auto local = grant(shell::CallerContext{shell::CallerContext::Kind::Local, {}, std::nullopt});
    if (!local) return std::unexpected(local.error());
    list.push_back(std::move(*local));
  }
  for (const auto& origin : capability.remote_origins) {
    auto pattern = compile_origin_pattern(origin);
    if (!pattern) return std::unexpected(pattern.error());
    auto remote = grant(shell::CallerContext{shell::CallerContext::Kind::Remote, origin, std::move(*pattern)});
    if (!remote) return std::unexpected(remote.error());
    list.push_back(std::move(*remote));
  }
  return list;
}

namespace {

// A capability's bare identifier names an entry of the application's set; a
// group member's bare identifier names one of its own set. "set:id" names id in
// the set whose key is everything before the last ":".
class Resolver {
public:
  explicit Resolver(const shell::PermissionManifests& sets) : sets_(sets) {}

  std::optional<std::string> add(std::string_view reference, std::string_view current_set) {
    std::string_view set_key = current_set, id = reference;
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      set_key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    auto set = sets_.find(set_key);
    if (set == sets_.end()) return "no permission set " + shell::quote_text(set_key);
    std::string where = std::string(set_key) + ":" + std::string(id);

    const shell::PermissionGroup* group = nullptr;
    if (id == "default" && set->second.default_group) group = &*set->second.default_group;
    else if (auto named = set->second.named_groups.find(id); named != set->second.named_groups.end()) group = &named->second;
    if (group) {
      if (!open_groups_.insert(where).second) return "permission group " + shell::quote_text(where) + " contains itself";
      for (const auto& member : group->members)
        if (auto error = add(member, set_key)) return error;
      open_groups_.erase(where);
      return std::nullopt;
    }
    auto entry = set->second.entries.find(id);
    if (entry == set->second.entries.end()) return "no permission " + shell::quote_text(where);
    for (const auto& command : entry->second.commands_allow) allowed.insert(key(set_key, command));
    for (const auto& command : entry->second.commands_deny) denied.insert(key(set_key, command));
    return std::nullopt;
  }

  std::set<std::string> allowed, denied;

private:
  static std::string key(std::string_view set_key, std::string_view command) {
    constexpr std::string_view kCore = "core:";
    if (!set_key.starts_with(kCore)) return std::string(command);
    return "plugin:" + std::string(set_key.substr(kCore.size())) + "|" + std::string(command);
  }

  const shell::PermissionManifests& sets_;
  std::set<std::string> open_groups_;
};

} // namespace

std::expected<ResolvedPermissions, std::string> resolve_capability(const shell::AppCapability& capability,
                                                                   const shell::PermissionManifests& sets) {
  Resolver resolver(sets);
  for (const auto& permission : capability.permissions)
    if (auto error = resolver.add(permission, kAppPermissionSetKey)) return std::unexpected(*error);

  ResolvedPermissions out;
  auto fill = [&](const std::set<std::string>& keys, shell::CommandGrantTable& table) -> std::optional<std::string> {
    for (const auto& key : keys) {
      auto list = make_grant_list(capability);
      if (!list) return list.error().message;
      table.emplace(key, std::move(*list));
    }
    return std::nullopt;
  };
  if (auto error = fill(resolver.allowed, out.grants)) return std::unexpected(*error);
  if (auto error = fill(resolver.denied, out.denied)) return std::unexpected(*error);
  return out;
}

} // namespace config
