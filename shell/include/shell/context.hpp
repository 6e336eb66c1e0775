// The application context that an application hands to the shell: its settings,
// product information, icon, page assets, page-side API scripts and the
// permission model by which every page call is decided.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/pattern.hpp"

namespace shell {

class App;

// ---- permission model -------------------------------------------------------

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // "entry" or "set-key:identifier"
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> entries;
  std::map<std::string, PermissionGroup, std::less<>> named_groups;
  std::optional<nlohmann::json> global_scope;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

struct CallerContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string pattern_text;                  // Remote only
  std::optional<UrlPattern> pattern;         // Remote only, compiled
};

struct CommandGrant {
  CallerContext caller;
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Build-time input of the resolution; not carried by the running system.
struct AppCapability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_origins;
  std::vector<std::string> permissions;
};

struct ScopeTables {
  std::map<std::uint64_t, nlohmann::json> command_scopes;
  std::map<std::string, nlohmann::json, std::less<>> plugin_scopes;
  bool empty() const { return command_scopes.empty() && plugin_scopes.empty(); }
};

// ---- configuration ----------------------------------------------------------

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};

struct BundleSettings {
  std::vector<std::string> icons;  // absolute paths at build time
  // Packaging values for installers of this and other systems.
  std::string deb_compression = "1";
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "14.0";
  std::uint32_t dmg_window_width = 660, dmg_window_height = 400;
  std::uint32_t dmg_app_x = 180, dmg_app_y = 170, dmg_folder_x = 480, dmg_folder_y = 170;
  std::uint32_t nsis_compression_level = 24;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  BundleSettings bundle;
  bool with_global_api = false;
  std::vector<nlohmann::json> windows;         // windows the shell would create itself
  std::optional<std::string> security_csp;     // content-security policy of asset pages
  nlohmann::json plugins = nlohmann::json::object();
};

struct ProductInfo {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view hash;
};

// The application's own pages, as the shell reads them.
class Assets {
public:
  virtual ~Assets() = default;
  virtual void on_setup(App& app) const = 0;
  virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const = 0;
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_entries() const = 0;
  virtual std::vector<CspHash> hashes_for(std::string_view key) const = 0;
};

struct AppContext {
  AppSettings settings;
  ProductInfo product;
  WindowIcon default_window_icon;
  PermissionManifests manifests;
  CommandGrantTable grants;
  CommandGrantTable denied_grants;
  ScopeTables scopes;
  bool has_app_manifest = false;
  std::unique_ptr<Assets> assets;
  std::vector<std::string_view> global_api_scripts;

  AppContext() = default;
  AppContext(AppContext&&) noexcept = default;
  AppContext& operator=(AppContext&&) noexcept = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
};

// The shell's page-side API script (defines the global `__SHELL__`).
std::string_view page_api_script();

// The shell's asset scheme and its root address ("app://localhost").
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetRoot = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

} // namespace shell
