// Window operations on real GTK windows under a window manager.
#include <gtk/gtk.h>

#include <cstdlib>

#include "harness.hpp"

namespace {

using namespace shell_test;
using nlohmann::json;

struct Geometry {
  int width = 0, height = 0;
  bool maximized = false, fullscreen = false, decorated = false, visible = false;
  int min_width = 0, min_height = 0;
};

// Reads what GTK knows of the window, on the main thread.
Geometry geometry(const shell::WindowHandle& w) {
  Geometry g;
  auto r = shell::run_on_native_webview(w, [&g](WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_get_size(GTK_WINDOW(top), &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(GTK_WINDOW(top));
    g.decorated = gtk_window_get_decorated(GTK_WINDOW(top));
    g.visible = gtk_widget_get_visible(top);
    GdkWindow* gdk = gtk_widget_get_window(top);
    g.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  });
  EXPECT_TRUE(r);
  return g;
}

// Whether the window's frame sits in the middle of its monitor's work area.
bool centred(const shell::WindowHandle& w) {
  bool ok = false;
  auto r = shell::run_on_native_webview(w, [&ok](WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GdkWindow* gdk = gtk_widget_get_window(top);
    if (!gdk) return;
    GdkRectangle frame, area;
    gdk_window_get_frame_extents(gdk, &frame);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
    ok = std::abs((frame.x + frame.width / 2) - (area.x + area.width / 2)) <= 2 &&
         std::abs((frame.y + frame.height / 2) - (area.y + area.height / 2)) <= 2;
  });
  return r && ok;
}

TEST(Windows, OperationsReachTheWindowAndEndWithIt) {
  auto status = run_app(
      make_context({{"/index.html", page("w")}, {"/other.html", page("other")}}, {}), nullptr,
      [](shell::App& app) {
        auto main = local_window("main");
        main.min_size = {{480, 360}};
        return open_windows(app, {main, local_window("spare")});
      },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        EXPECT_EQ(main.label(), "main");
        EXPECT_FALSE(shell::find_window_by_label(app, "nobody"));

        auto dup = shell::open_shell_window(app, local_window("main"));
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error(), "a window with the label main already exists");

        ASSERT_TRUE(shell::set_window_size(main, 700, 500));
        EXPECT_TRUE(eventually([&] { auto g = geometry(main); return g.width == 700 && g.height == 500; }));
        // The minimum size holds against a smaller request.
        ASSERT_TRUE(shell::set_window_size(main, 100, 100));
        EXPECT_TRUE(eventually([&] { auto g = geometry(main); return g.width == 480 && g.height == 360; }));
        EXPECT_TRUE(shell::center_window(main));
        EXPECT_TRUE(eventually([&] { return centred(main); }));
        // Centring right after a resize works from the new size, which GTK does
        // not report until the window manager has answered.
        ASSERT_TRUE(shell::set_window_size(main, 900, 700));
        ASSERT_TRUE(shell::center_window(main));
        EXPECT_TRUE(eventually([&] { auto g = geometry(main); return g.width == 900 && centred(main); }));
        // The window manager may have made the new size before GTK has heard
        // of it: the request goes out here and the main thread waits for the X
        // server to have it, without handling events, then centres.
        bool resized = false;
        ASSERT_TRUE(shell::run_on_native_webview(main, [&](WebKitWebView* view) {
          GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
          if (!shell::set_window_size(main, 1000, 640)) return;
          gdk_window_resize(gdk, 1000, 640);
          gdk_display_flush(gdk_window_get_display(gdk));
          for (int i = 0; i < 500 && !resized; ++i) {
            int w = 0, h = 0;
            gdk_window_get_geometry(gdk, nullptr, nullptr, &w, &h);
            resized = w == 1000 && h == 640;
            if (!resized) g_usleep(20000);
          }
          if (resized) resized = shell::center_window(main).has_value();
        }));
        ASSERT_TRUE(resized);
        EXPECT_TRUE(eventually([&] { auto g = geometry(main); return g.width == 1000 && centred(main); }));

        ASSERT_TRUE(shell::maximize_window(main));
        EXPECT_TRUE(eventually([&] { return geometry(main).maximized; }));
        ASSERT_TRUE(shell::unmaximize_window(main));
        EXPECT_TRUE(eventually([&] { return !geometry(main).maximized; }));
        ASSERT_TRUE(shell::set_window_fullscreen(main, true));
        EXPECT_TRUE(eventually([&] { return geometry(main).fullscreen; }));
        ASSERT_TRUE(shell::set_window_fullscreen(main, false));
        EXPECT_TRUE(eventually([&] { return !geometry(main).fullscreen; }));
        ASSERT_TRUE(shell::set_window_decorations(main, false));
        EXPECT_FALSE(geometry(main).decorated);
        ASSERT_TRUE(shell::set_window_decorations(main, true));
        EXPECT_TRUE(geometry(main).decorated);
        EXPECT_TRUE(shell::show_window(main));
        EXPECT_TRUE(shell::focus_window(main));

        EXPECT_EQ(shell::webview_current_url(main).value_or(""), "app://localhost/index.html");
        ASSERT_TRUE(shell::navigate_webview(main, "app://localhost/other.html"));
        EXPECT_TRUE(eventually([&] { return shell::webview_current_url(main).value_or("") == "app://localhost/other.html"; }));
        EXPECT_TRUE(shell::clear_browsing_data(main));

        // Closed: gone from the registry, and every operation answers an error.
        ASSERT_TRUE(shell::close_window(main));
        EXPECT_FALSE(main.alive());
        EXPECT_FALSE(shell::find_window_by_label(app, "main"));
        const std::vector<std::pair<const char*, shell::ShellResult>> after = {
            {"show", shell::show_window(main)},
            {"focus", shell::focus_window(main)},
            {"size", shell::set_window_size(main, 800, 600)},
            {"maximize", shell::maximize_window(main)},
            {"fullscreen", shell::set_window_fullscreen(main, true)},
            {"navigate", shell::navigate_webview(main, "app://localhost/")},
            {"clear", shell::clear_browsing_data(main)},
            {"close", shell::close_window(main)},
        };
        for (const auto& [what, r] : after) {
          ASSERT_FALSE(r) << what;
          EXPECT_EQ(r.error(), "window is gone") << what;
        }
        EXPECT_EQ(shell::webview_current_url(main).error(), "window is gone");

        // A label is free again once its window is gone.
        auto reopened = shell::open_shell_window(app, local_window("main"));
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_TRUE(reopened->alive());
      });
  ASSERT_TRUE(status) << status.error();
}

TEST(Windows, LoopEndsWithTheLastWindowOrAnExitRequest) {
  // Closing the last window ends the loop with status 0.
  auto closed = run_app(
      make_context({{"/index.html", page("w")}}, {}), nullptr,
      [](shell::App& app) { return open_windows(app, {local_window("only")}); },
      [&](shell::App& app) {
        auto w = window(app, "only");
        ASSERT_TRUE(shell::close_window(w));
        // The loop is gone now: operations of a window of this app fail cleanly.
        EXPECT_TRUE(eventually([&] { return !shell::post_to_event_loop(app, [] {}); }));
      });
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, 0);

  // An exit request ends it with its status, windows open or not.
  shell::AppOptions options;
  options.context = make_context({{"/index.html", page("w")}}, {});
  options.invoke_key = kKey;
  options.setup = [](shell::App& app) -> shell::ShellResult {
    auto r = shell::open_shell_window(app, local_window("main"));
    if (!r) return std::unexpected(r.error());
    std::thread([&app] { shell::request_app_exit(app, 7); }).detach();
    return {};
  };
  auto requested = shell::build_and_run_app(std::move(options));
  ASSERT_TRUE(requested) << requested.error();
  EXPECT_EQ(*requested, 7);
}

TEST(Windows, SetupRunsAfterTheAssetsAndItsFailureStopsTheApp) {
  int asset_setups = 0;
  int seen_by_hook = -1;
  shell::AppOptions options;
  options.context = make_context({}, {});
  options.context.assets = std::make_unique<MemoryAssets>(std::map<std::string, std::string>{}, &asset_setups);
  options.invoke_key = kKey;
  options.setup = [&](shell::App& app) -> shell::ShellResult {
    seen_by_hook = asset_setups;
    EXPECT_TRUE(shell::manage_state(app, std::make_shared<int>(5)));
    EXPECT_FALSE(shell::manage_state(app, std::make_shared<int>(6)));
    EXPECT_EQ(*shell::try_state<int>(app), 5);
    EXPECT_EQ(shell::try_state<double>(app), nullptr);
    return std::unexpected(std::string("boom"));
  };
  auto r = shell::build_and_run_app(std::move(options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to setup app: boom");
  EXPECT_EQ(seen_by_hook, 1);
}

// A task may keep a window's handle after the window is gone and let it go on
// its own thread; the WebKit objects behind the handle are still released on
// the main thread, the only one on which WebKit may be used.
TEST(Windows, AHandleLetGoOffTheMainThreadReleasesWebKitOnIt) {
  struct Seen {
    std::thread::id main;
    std::promise<std::thread::id> finalized;
  } seen;
  auto status = run_app(
      make_context({{"/index.html", page("w")}}, {}), nullptr,
      [&](shell::App& app) {
        seen.main = std::this_thread::get_id();
        return open_windows(app, {local_window("main"), local_window("stays")});
      },
      [&](shell::App& app) {
        auto future = seen.finalized.get_future();
        {
          auto held = window(app, "main");
          ASSERT_TRUE(shell::run_on_native_webview(held, [&](WebKitWebView* view) {
            g_object_weak_ref(
                G_OBJECT(webkit_web_view_get_user_content_manager(view)),
                [](gpointer data, GObject*) { static_cast<Seen*>(data)->finalized.set_value(std::this_thread::get_id()); },
                &seen);
          }));
          ASSERT_TRUE(shell::close_window(held));
          EXPECT_TRUE(eventually([&] { return !held.alive(); }));
        }  // the last reference to the window goes here, on this thread
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(future.get(), seen.main);
      });
  ASSERT_TRUE(status) << status.error();
}

} // namespace
