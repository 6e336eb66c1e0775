// The permission tables, written once as lists of names. Identifiers and grant
// keys are derived from the names by one rule each (permissions.cpp).
#include <array>

#include "config/permissions.hpp"

namespace config {

namespace {

using Names = std::string_view;

constexpr Names kAppCommands[] = {
    "rilo_devtools", "rilo_private_window", "rilo_set_options", "tts_available", "tts_speak", "tts_stop",
    "vemla_app_ready", "vemla_gate_open", "vemla_gate_show", "vemla_open_app_window", "vemla_open_window",
    "vemla_signin_forget", "vemla_signin_forget_here", "vemla_signin_mint", "vemla_signin_share",
    "vemla_signin_state", "vemla_update_begin", "vemla_update_chunk", "vemla_update_install", "vemla_window_ctl",
};

constexpr Names kCoreDefaults[] = {
    "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

// The shell's own version query, under the name its page-side script uses.
constexpr Names kAppCommandsOfShell[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier", "name",
    "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
    "supports_multiple_windows", "toolkit_version", "version",
};
constexpr Names kAppDefaults[] = {
    "version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows",
};

constexpr Names kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names kEventDefaults[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr Names kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names kImageDefaults[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr Names kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text",
};
constexpr Names kMenuDefaults[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon",
};

constexpr Names kPathCommands[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr Names kPathDefaults[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};

constexpr Names kResourcesCommands[] = {"close"};
constexpr Names kResourcesDefaults[] = {"close"};

constexpr Names kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr Names kTrayDefaults[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click",
};

constexpr Names kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size",
};
constexpr Names kWebviewDefaults[] = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};

constexpr Names kWindowCommands[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
    "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize",
};
constexpr Names kWindowDefaults[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
    "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
    "scene_identifier", "internal_toggle_maximize",
};

constexpr PlatformPermissionSet kPlatformSets[] = {
    {"core", {}, kCoreDefaults},
    {"core:app", kAppCommandsOfShell, kAppDefaults},
    {"core:event", kEventCommands, kEventDefaults},
    {"core:image", kImageCommands, kImageDefaults},
    {"core:menu", kMenuCommands, kMenuDefaults},
    {"core:path", kPathCommands, kPathDefaults},
    {"core:resources", kResourcesCommands, kResourcesDefaults},
    {"core:tray", kTrayCommands, kTrayDefaults},
    {"core:webview", kWebviewCommands, kWebviewDefaults},
    {"core:window", kWindowCommands, kWindowDefaults},
};

// The platform half of the shipped grant table, in the table's order.
constexpr Names kGrantedApp[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
    "toolkit_version", "version",
};
constexpr Names kGrantedEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names kGrantedImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names kGrantedMenu[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text",
};
constexpr Names kGrantedPath[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr Names kGrantedResources[] = {"close"};
constexpr Names kGrantedTray[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr Names kGrantedWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr Names kGrantedWindow[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "scale_factor", "scene_identifier", "theme", "title",
};

struct GrantedPlugin {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};
constexpr GrantedPlugin kGrantedPlatform[] = {
    {"app", kGrantedApp},         {"event", kGrantedEvent}, {"image", kGrantedImage},
    {"menu", kGrantedMenu},       {"path", kGrantedPath},   {"resources", kGrantedResources},
    {"tray", kGrantedTray},       {"webview", kGrantedWebview}, {"window", kGrantedWindow},
};

constexpr Names kWindowLabelPatterns[] = {"main", "vemla-battle-*", "private-*"};

} // namespace

std::span<const std::string_view> app_commands() { return kAppCommands; }

std::span<const PlatformPermissionSet> platform_permission_sets() { return kPlatformSets; }

std::vector<std::string> grant_table_keys() {
  std::vector<std::string> keys(std::begin(kAppCommands), std::end(kAppCommands));
  for (const auto& plugin : kGrantedPlatform)
    for (auto command : plugin.commands)
      keys.push_back("plugin:" + std::string(plugin.plugin) + "|" + std::string(command));
  return keys;
}

shell::AppCapability app_capability() {
  shell::AppCapability capability;
  capability.windows.assign(std::begin(kWindowLabelPatterns), std::end(kWindowLabelPatterns));
  capability.local = true;
  capability.remote_origins = {
      "https://" + std::string(kAppHost),
      "https://" + std::string(kNamedSubdomain),
      "https://*." + std::string(kPlatformDomain),
  };
  for (auto command : kAppCommands) capability.permissions.push_back(permission_identifier("allow-", command));
  capability.permissions.push_back("core:default");
  return capability;
}

} // namespace config
