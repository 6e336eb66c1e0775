// Where the application's start-up goes: the steps of its own main() on the
// way to the page, each timed on the monotonic clock, in one run of the real
// start-up (context, set-up hook, main window, page scripts) on a given page.
//
//   bench_startup_phases URL
//
// Prints, once the page's document has started (after the application's own
// document-start scripts have run):
//   phases process_ms=... assets_ms=... context_ms=... display_ms=... shell_ms=...
//          window_ms=... icon_ms=... page_ms=... total_ms=... monotonic_ns=...
// (one line) and goes on as the application would, so that the page's own
// first script can be waited for by the runner, until it is ended (SIGTERM)
// or its window closes; status 3 when the page has not started within 30 s, 101 when the
// application cannot start.
//   process  arguments, title and invoke key
//   assets   the embedded page assets' table (they are decoded on request only)
//   context  the application context on its own thread (tables and patterns)
//   display  GTK's start on the display
//   shell    from there to the set-up hook: schemes, the page API with its key
//   window   the set-up hook: the main window, its web view and scripts, the load
//   icon     the part of "window" that sets the window icon (timed apart on a
//            scratch window, since the shell sets it inside the window's creation)
//   page     from the hook's end to the document start, the application's
//            document-start scripts included
// total_ms is main() to the document start, monotonic_ns the clock reading then.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Marks {
  Clock::time_point main, process, assets, context, display, hook_start, hook_end;
  shell::WindowIcon icon;
  bool printed = false;
};
Marks marks;

// The window icon as the shell sets it, on a window that is never shown.
double time_icon(const shell::WindowIcon& icon) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto start = Clock::now();
  if (icon.width > 0 && icon.height > 0) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  double spent = ms(start, Clock::now());
  gtk_widget_destroy(window);
  return spent;
}

void on_document_start(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  if (marks.printed) return;
  marks.printed = true;
  auto now = Clock::now();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double icon_ms = time_icon(marks.icon);
  std::printf("phases process_ms=%.3f assets_ms=%.3f context_ms=%.3f display_ms=%.3f shell_ms=%.3f window_ms=%.3f "
              "icon_ms=%.3f page_ms=%.3f total_ms=%.3f monotonic_ns=%lld\n",
              ms(marks.main, marks.process), ms(marks.process, marks.assets), ms(marks.assets, marks.context),
              ms(marks.context, marks.display), ms(marks.display, marks.hook_start),
              ms(marks.hook_start, marks.hook_end), icon_ms, ms(marks.hook_end, now), ms(marks.main, now),
              static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  marks.main = Clock::now();
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_startup_phases URL\n");
    return 2;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  std::vector<std::string> args(argv, argv + argc);
  vemla::SetupCapture capture;
  capture.start_address = vemla::start_address_from_args(args);
  capture.title = vemla::window_title_for_locale();
  auto key = vemla::draw_invoke_key();
  if (!key) return 101;
  marks.process = Clock::now();

  auto assets = config::make_page_assets();
  marks.assets = Clock::now();
  auto context = vemla::build_app_context_on_own_thread(std::move(assets));
  if (!context) return 101;
  marks.context = Clock::now();
  marks.icon = context->default_window_icon;

  // The shell starts GTK itself; starting it here first splits its share off.
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  marks.display = Clock::now();

  auto setup = vemla::make_setup_hook(std::move(capture));
  shell::SetupHook timed_setup = [setup](shell::App& app) -> shell::ShellResult {
    marks.hook_start = Clock::now();
    auto done = setup(app);
    marks.hook_end = Clock::now();
    if (!done) return done;
    auto main = shell::find_window_by_label(app, "main");
    if (!main) return std::unexpected(std::string("no main window"));
    // Added after the application's own scripts, so it runs once they have.
    auto hooked = shell::run_on_native_webview(*main, [](WebKitWebView* view) {
      WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
      webkit_user_content_manager_register_script_message_handler(manager, "phases");
      g_signal_connect(manager, "script-message-received::phases", G_CALLBACK(on_document_start), nullptr);
      WebKitUserScript* script = webkit_user_script_new("window.webkit.messageHandlers.phases.postMessage(0);",
                                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    });
    if (!hooked) return hooked;
    g_timeout_add(30000, +[](gpointer data) -> gboolean {
      if (marks.printed) return G_SOURCE_REMOVE;
      std::fprintf(stderr, "bench: the page did not start in time\n");
      shell::request_app_exit(*static_cast<shell::App*>(data), 3);
      return G_SOURCE_REMOVE;
    }, &app);

    return {};
  };

  shell::AppOptions options{std::move(*context), std::move(timed_setup), vemla::invoke_handler_shim,
                            std::move(*key)};
  auto status = shell::build_and_run_app(std::move(options));
  if (!status) return 101;
  return *status;
}
