// The permission model's data: the application's permission set, the shell's
// platform permission sets, the capability and the resolved grant table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace config {

// The platform's hosts, from which the capability's origins are made.
inline constexpr std::string_view kPlatformDomain = "vemla.io";
inline constexpr std::string_view kAppHost = "app.vemla.io";
inline constexpr std::string_view kNamedSubdomain = "www.vemla.io";

inline constexpr std::string_view kAppPermissionSetKey = "__app-acl__";

// The application's own commands, bare, as the page invokes them.
std::span<const std::string_view> app_commands();

// One of the shell's permission sets: "core" or "core:" followed by a plugin.
struct PlatformPermissionSet {
  std::string_view key;
  std::span<const std::string_view> commands;         // in the order of their identifiers
  std::span<const std::string_view> default_members;  // in their stored order
};
std::span<const PlatformPermissionSet> platform_permission_sets();

// "allow-" or "deny-" followed by the command with "-" for "_".
std::string permission_identifier(std::string_view kind, std::string_view command);

// The application set under "__app-acl__" and the ten platform sets.
shell::PermissionManifests build_permission_sets();

// The application's one capability.
shell::AppCapability app_capability();

// The keys of the shipped grant table: the application commands, then
// "plugin:<name>|<command>" for every granted platform command.
std::vector<std::string> grant_table_keys();

// The grant list that every key of the table carries: Local first (when the
// capability admits local pages), then one Remote grant per origin, each with
// its own compiled label patterns.
std::expected<std::vector<shell::CommandGrant>, shell::PatternError> make_grant_list(const shell::AppCapability& capability);

struct ResolvedPermissions {
  shell::CommandGrantTable grants;
  shell::CommandGrantTable denied;
};

// Works the capability out against permission sets: every command that one of
// its permissions allows (directly, or through the members of a group) becomes
// a key of `grants`, every command one denies a key of `denied`. A reference
// that names no set, entry or group, or a group that contains itself, is an
// error.
std::expected<ResolvedPermissions, std::string> resolve_capability(const shell::AppCapability& capability,
                                                                   const shell::PermissionManifests& sets);

} // namespace config
