/*
 * Builds the hook that turns the captured start values into the main window. The window may open
 * at a sign-in handoff address, but the page script, the permission policy and the sign-out checks
 * keep using the captured start address. Web view settings and the permission handler are applied
 * once the window exists, and the sign-out watchers come last because they need its handle. An
 * error returned on the way ends the set-up.
 */
#include <webkit2/webkit2.h>

#include <system_error>
#include <thread>

#include "main/page_scripts.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"
#include "main/update.hpp"
#include "shell/url.hpp"
#include "signin/signin.hpp"
#include "shared_signin/signout.hpp"

namespace vemla {

namespace {

// Owned by the signal connection and freed by free_policy_data when the handler is disconnected,
// at the latest with the view.
struct PolicyData {
  std::string host;
};

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer user_data) {
  auto* data = static_cast<PolicyData*>(user_data);
  bool kind = WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) || WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request);
  // Read at each request, so the decision follows the page shown now and not the one the window
  // opened with. WebKit gives null before a page is loaded, hence the empty text.
  const char* uri = webkit_web_view_get_uri(view);
  if (permission_allowed(kind, uri ? uri : "", data->host))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // TRUE tells WebKit that the request has been answered, so no further handler runs.
  return TRUE;
}

void free_policy_data(gpointer data, GClosure*) { delete static_cast<PolicyData*>(data); }

} // namespace

shell::SetupHook make_setup_hook(SetupCapture capture) {
  return [capture = std::move(capture)](shell::App& app) -> shell::ShellResult {
    // Before the window opens, because the update commands its page can call answer with an error
    // while no slot is registered.
    register_update_slot(app);

    const bool signin_on = shared_signin_enabled();
    std::string address = capture.start_address;
    if (signin_on) {
      StartOutcome outcome = start_signin_handoff(capture.start_address);
      // A failed handoff is not fatal: the window then opens at the plain start address.
      if (outcome.ok()) address = *outcome.handoff_url;
    } else {
      shared_signin::log_signin_line("start: off");
    }

    shell::WindowOptions options;
    options.label = std::string(kMainWindowLabel);
    // Any address without the http prefix selects the bundled page, and its text is not used as a
    // URL.
    if (address.starts_with("http")) {
      if (!shell::parse_url(address)) return std::unexpected(std::string("invalid start address"));
      options.url = address;
      options.external = true;
    } else {
      options.url = "index.html";
      options.external = false;
    }
    options.title = capture.title;
    options.width = 1280;
    options.height = 800;
    options.min_size = std::pair{480.0, 360.0};
    options.visible = true;
    options.maximized = true;
    // Gets the captured address, not the handoff one, so the page sees the same panel URL whether
    // or not sign-in is on.
    options.init_scripts.push_back(window_init_script(capture.start_address, boot_language()));

    auto main = shell::open_shell_window(app, std::move(options));
    if (!main) return std::unexpected(main.error());

    // Stays empty for the bundled page; no handler is connected then and WebKit's default handling
    // applies.
    std::optional<std::string> policy_host;
    if (capture.start_address.starts_with("http")) {
      if (auto url = shell::parse_url(capture.start_address)) policy_host = shell::url_host(*url).value_or("");
    }
    auto configured = shell::run_on_native_webview(*main, [policy_host](WebKitWebView* view) {
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_webrtc(settings, TRUE);
      webkit_settings_set_enable_media_stream(settings, TRUE);
      if (policy_host) {
        g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request),
                              new PolicyData{*policy_host}, free_policy_data, GConnectFlags(0));
      }
    });
    if (!configured) return std::unexpected(configured.error());

    if (signin_on) {
      // Copies, since the focus hook and the detached thread can run after this set-up call has
      // returned.
      shell::WindowHandle window = *main;
      std::string start = capture.start_address;
      // The check runs off the main thread: there the cookie removal can be
      // waited for before the window is sent back to its start address.
      shell::add_focus_hook(window, [window, start] {
        shell::spawn_async_task([window, start] { check_signed_out_elsewhere(window, start); });
      });
      try {
        std::thread(run_signout_watcher, window, start).detach();
      } catch (const std::system_error& e) {
        // The focus hook still covers sign-outs elsewhere.
        shared_signin::log_signin_line(std::string("watcher: not started (") + e.what() + ")");
      }
    }
    return {};
  };
}

} // namespace vemla
