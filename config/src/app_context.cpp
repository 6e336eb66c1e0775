// The application context: one straight pass over the constants.
#include "config/app_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/permissions.hpp"
#include "config/semver.hpp"
#include "window_icon.hpp"

namespace config {

namespace {

constexpr std::string_view kProductName = "Vemla-plorvex";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kIdentifier = "io.vemla.desktop.plorvex";
constexpr std::string_view kFrontendDist = "../dist-stub";
constexpr std::string_view kAuthors = "Vemla";
constexpr std::string_view kDescription = "Vemla desktop standalone \u2014 plorvex";
constexpr std::string_view kPackageName = "vemla_plorvex";
constexpr std::string_view kBundleIcons[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};

// The built-in texts are fixed and known to compile; a failure here is a fault
// of the program itself, which start-up treats like a failed context thread.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "application context could not be built: %s\n", what.c_str());
  std::_Exit(101);
}

} // namespace

shell::AppContext build_app_context(PageAssets assets, std::string_view page_api_script) {
  shell::AppContext ctx;

  auto& settings = ctx.settings;
  settings.product_name = std::string(kProductName);
  settings.version = std::string(kVersion);
  settings.identifier = std::string(kIdentifier);
  settings.frontend_dist = std::string(kFrontendDist);
  for (auto icon : kBundleIcons) settings.bundle.icons.push_back(std::string(VEMLA_BUNDLE_ICON_DIR "/") + std::string(icon));
  settings.with_global_api = true;

  ctx.assets = std::make_unique<PageAssets>(assets);

  auto version = parse_semantic_version(std::string(kVersion));
  if (!version) fail(version.error());
  ctx.product = shell::ProductInfo{std::string(kProductName), std::move(*version), kAuthors, kDescription, kPackageName};

  ctx.default_window_icon = shell::WindowIcon{kWindowIconSize, kWindowIconSize, kWindowIconRgba};

  ctx.manifests = build_permission_sets();
  ctx.has_app_manifest = true;

  // Every key gets the same grants: they are compiled once and copied, which
  // gives the same table for a fraction of the start-up time.
  const auto capability = app_capability();
  auto list = make_grant_list(capability);
  if (!list) fail(list.error().message);
  for (auto& key : grant_table_keys()) ctx.grants.emplace(std::move(key), *list);

  ctx.global_api_scripts.push_back(page_api_script);
  return ctx;
}

} // namespace config
