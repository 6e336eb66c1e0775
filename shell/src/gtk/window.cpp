// Windows: one GtkWindow holding one web view, known by a unique label.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstdio>

#include <gtk/gtk.h>

#include "app_private.hpp"

namespace shell {

// A handle shares ownership of the state, so the state can outlive its GTK window; holding a
// handle therefore does not mean the window still exists.
WindowHandle::WindowHandle(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

const std::string& WindowHandle::label() const {
  // The result is a reference, so a handle without a state needs a string that outlives the call.
  static const std::string none;
  return state_ ? state_->label : none;
}

// Needs a handle with a state: unlike label() and alive(), this does not check for null.
App& WindowHandle::app() const { return *state_->app; }

// Only a snapshot: the window may be destroyed right after the answer, which is why with_window
// checks again on the main thread.
bool WindowHandle::alive() const { return state_ && state_->alive.load(); }

WindowState::~WindowState() {
  // The last handle can be dropped on any thread. On the main thread the member's own destructor
  // may release the manager, so nothing special is needed there.
  if (!content_manager || !app || app->on_main_thread()) return;
  // release() takes the reference out of the member, so its destructor does not drop it here on
  // the wrong thread.
  GObject* manager = G_OBJECT(content_manager.release());
  // Once the loop is gone nothing may touch WebKit any more: the reference is
  // left to the process's end.
  post_main(*app, [manager] { g_object_unref(manager); });
}

namespace {

const char* kStateKey = "shell-window-state";

// Runs op with the live window on the main thread.
ShellResult with_window(const WindowHandle& handle, std::function<ShellResult(WindowState&)> op) {
  auto state = handle.state();
  if (!state || !state->app) return std::unexpected(std::string(kWindowGone));
  // The captured shared_ptr keeps the state valid until op has run, even if the caller's handle
  // goes away. The window is checked inside the task because it may be destroyed between the call
  // and the task's turn, so op can rely on a non-null window.
  return run_on_main<ShellResult>(
      *state->app,
      [state, op = std::move(op)]() -> ShellResult {
        if (!state->alive || !state->window) return std::unexpected(std::string(kWindowGone));
        return op(*state);
      },
      std::unexpected(std::string(kLoopGone)));
}

// Turns a requested size into a whole pixel count from 1 to 1000000: 2.5 gives 3, 0.4 rounds to 0
// and gives 1. NaN and infinities give 1; they and huge values must be caught before the cast,
// which is undefined for values an int cannot hold.
int to_pixels(double v) {
  if (!std::isfinite(v)) return 1;
  double r = std::round(v);
  if (r < 1) return 1;
  if (r > 1e6) return 1000000;
  return static_cast<int>(r);
}

// Ends the window's life in the program, however the destruction began. The local shared_ptr keeps
// the state valid to the end of the function, even after the map drops its own reference.
void on_destroy(GtkWidget*, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<WindowState>*>(data);
  auto state = weak->lock();
  if (!state) return;
  state->alive = false;
  // The view may outlive its window (a pending script call holds it); it must
  // not keep pointing at a state that may be freed before it.
  if (state->webview) g_object_set_data(G_OBJECT(state->webview), kStateKey, nullptr);
  state->window = nullptr;
  state->webview = nullptr;
  // A callback may have captured a WindowHandle, which owns this state; dropping the callbacks
  // breaks such a cycle.
  state->listeners.clear();
  state->focus_hooks.clear();
  App& app = *state->app;
  bool last = false;
  {
    std::lock_guard lock(app.windows_mutex);
    auto it = app.windows.find(state->label);
    // The entry is erased only if it is this very state, so another window registered under the
    // same label would stay.
    if (it != app.windows.end() && it->second == state) app.windows.erase(it);
    last = app.windows.empty();
  }
  if (last && !app.quitting) {
    // Set before the loop stops, so that open_on_main refuses new windows from here on.
    // gtk_main_quit is only valid while a main loop is running, hence the level check.
    app.quitting = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  // FALSE lets GTK go on with its own focus handling.
  if (!state) return FALSE;
  // A hook may add hooks; run the ones present now.
  auto hooks = state->focus_hooks;
  for (auto& hook : hooks) {
    // An exception must not travel through GLib's C frames, and one failing hook must not keep the
    // later ones from running.
    try {
      hook();
    } catch (...) {
      std::fprintf(stderr, "[shell] a focus hook of window %s failed\n", state->label.c_str());
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Commit is the moment the new page replaces the old one. Acting at the start of the load would
  // hit a page that is still showing and may stay if the load fails.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  if (state) forget_page(*state);
}

// GLib calls this when the closure is freed, which releases the weak_ptr that connect allocated
// for it.
void delete_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

// Each connection owns its own weak_ptr, so signals never keep a state alive. G_CALLBACK erases
// the handler's type: its parameters must match the signal by hand, with the data pointer last.
template <class F>
void connect(gpointer instance, const char* signal, F handler, const std::shared_ptr<WindowState>& state) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowState>(state), delete_weak,
                        GConnectFlags(0));
}

// An external address is used unchanged; otherwise leading slashes are dropped and the rest is put
// under the asset root. Both "/a.html" and "a.html" thus end in "/a.html", and an empty path gives
// the root with a slash.
std::string page_address(const WindowOptions& options) {
  if (options.external) return options.url;
  std::string_view path = options.url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAssetRoot) + "/" + std::string(path);
}

// Must run on the main thread; both callers arrive through run_on_main. That also keeps two opens
// from interleaving between the label check and the later insertion, which take the lock
// separately. The refusals come before any widget is made, so they leave nothing to undo.
std::expected<WindowHandle, std::string> open_on_main(App& app, WindowOptions options) {
  if (options.label.empty()) return std::unexpected(std::string("a window label must not be empty"));
  {
    std::lock_guard lock(app.windows_mutex);
    if (app.windows.count(options.label))
      return std::unexpected("a window with the label " + options.label + " already exists");
  }
  if (app.quitting) return std::unexpected(std::string(kLoopGone));

  auto state = std::make_shared<WindowState>();
  state->app = &app;
  state->label = options.label;
  // Made before the view, because a web view accepts its content manager only at construction.
  state->content_manager = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());

  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(state->content_manager.get(), script);
    // The manager keeps its own reference to the script, so ours is dropped.
    webkit_user_script_unref(script);
  };
  // Added first, so that the page API comes ahead of the caller's init scripts.
  if (!app.page_api.empty()) add_script(app.page_api);
  for (const auto& s : options.init_scripts) add_script(s);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                            state->content_manager.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  state->webview = view;
  // A plain pointer without ownership: on_destroy clears it, and window_state_of turns it back
  // into a shared_ptr through the map.
  g_object_set_data(G_OBJECT(view), kStateKey, state.get());
  install_page_bridge(state);

  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), to_pixels(options.width), to_pixels(options.height));
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = to_pixels(options.min_size->first);
    hints.min_height = to_pixels(options.min_size->second);
    // Kept as well as given to GTK, because set_window_size needs it to work out the size the
    // window will really get.
    state->min_size = {hints.min_width, hints.min_height};
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const auto& icon = app.context.default_window_icon;
  // The exact byte count keeps the pixbuf from reading past the buffer, and the bound of 4096
  // keeps the row length within an int. A 32 by 32 icon needs 4096 bytes, in rows of 128.
  if (icon.width > 0 && icon.height > 0 && icon.width <= 4096 && icon.height <= 4096 &&
      icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    // The pixels are constant data of the program, so the pixbuf only refers to them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  // The new view has a floating reference, which the container takes over; from here the window
  // owns the view.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  connect(window, "destroy", on_destroy, state);
  connect(window, "focus-in-event", on_focus_in, state);
  connect(view, "load-changed", on_load_changed, state);

  {
    std::lock_guard lock(app.windows_mutex);
    // Registered before the page starts loading, since window_state_of recognises a view only once
    // its state is in the map.
    app.windows.emplace(state->label, state);
  }

  if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
  // Shown even when the window stays hidden, so show_window later has to show only the window
  // itself.
  gtk_widget_show(GTK_WIDGET(view));
  if (options.visible) {
    gtk_widget_show(window);
    if (options.focused) gtk_window_present(GTK_WINDOW(window));
  }
  webkit_web_view_load_uri(view, page_address(options).c_str());
  return WindowHandle(state);
}

} // namespace

// Finds the owning pointer for a view, or null once its window is destroyed. The map entry must be
// the same object, not just have the same label.
std::shared_ptr<WindowState> window_state_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* raw = static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kStateKey));
  if (!raw || !raw->alive) return nullptr;
  std::lock_guard lock(raw->app->windows_mutex);
  auto it = raw->app->windows.find(raw->label);
  if (it == raw->app->windows.end() || it->second.get() != raw) return nullptr;
  return it->second;
}

std::expected<WindowHandle, std::string> open_shell_window(App& app, WindowOptions options) {
  using R = std::expected<WindowHandle, std::string>;
  return run_on_main<R>(
      app, [&app, options = std::move(options)]() mutable { return open_on_main(app, std::move(options)); },
      std::unexpected(std::string(kLoopGone)));
}

std::expected<FoundOrOpened, std::string> find_or_open_shell_window(App& app, WindowOptions options) {
  using R = std::expected<FoundOrOpened, std::string>;
  // Search and opening share one main-thread task, so no other open can take the label in between.
  // The flag in the result is true only for a newly opened window.
  return run_on_main<R>(
      app,
      [&app, options = std::move(options)]() mutable -> R {
        if (auto existing = find_window_by_label(app, options.label)) return FoundOrOpened{*existing, false};
        auto opened = open_on_main(app, std::move(options));
        if (!opened) return std::unexpected(opened.error());
        return FoundOrOpened{*opened, true};
      },
      std::unexpected(std::string(kLoopGone)));
}

// Works under the lock without going to the main thread. The window may still close after the
// handle is returned, so later calls on it can fail.
std::optional<WindowHandle> find_window_by_label(App& app, std::string_view label) {
  std::lock_guard lock(app.windows_mutex);
  auto it = app.windows.find(label);
  if (it == app.windows.end() || !it->second->alive) return std::nullopt;
  return WindowHandle(it->second);
}

ShellResult show_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    gtk_widget_show(s.window);
    // Showing alone does not bring back a minimised window.
    gtk_window_deiconify(GTK_WINDOW(s.window));
    return {};
  });
}

ShellResult focus_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    gtk_window_present(GTK_WINDOW(s.window));
    return {};
  });
}

ShellResult close_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    // Destruction emits "destroy" at once, so on_destroy has already cleared the window pointer
    // when this returns. Closing the last window thereby ends the main loop.
    gtk_widget_destroy(s.window);
    return {};
  });
}

ShellResult set_window_size(const WindowHandle& window, double width, double height) {
  return with_window(window, [width, height](WindowState& s) -> ShellResult {
    gtk_window_resize(GTK_WINDOW(s.window), to_pixels(width), to_pixels(height));
    // GTK carries out a resize later, so center_window could still read the old size; the expected
    // one is remembered for it. With a minimum width of 400, a request for 200 is stored as 400.
    s.requested_size = std::pair{std::max(to_pixels(width), s.min_size.first), std::max(to_pixels(height), s.min_size.second)};
    return {};
  });
}

ShellResult center_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    GtkWindow* w = GTK_WINDOW(s.window);
    GdkDisplay* display = gtk_widget_get_display(s.window);
    GdkWindow* gdk_window = gtk_widget_get_window(s.window);
    // A window not yet realised has no GDK window, so the primary monitor stands in, and the first
    // monitor if none is primary.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::unexpected(std::string("no monitor to centre the window on"));
    GdkRectangle area;
    // The work area leaves out panels and docks, and its origin is in desktop coordinates, so x
    // and y must be added to the result.
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    if (s.requested_size) {
      std::tie(width, height) = *s.requested_size;
      // Used once only: the user may resize the window later, and the remembered size would then
      // be wrong.
      s.requested_size.reset();
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    if (gdk_window) {
      // The frame drawn by the window manager counts towards what is centred.
      // The frame's extents come from the X server, so the inner size must
      // too: the one GDK keeps lags behind a resize the window manager has
      // already made, and the difference would be counted as frame. The
      // first read also sends a resize still queued here, which the window
      // manager may carry out between two reads: the inner size is read
      // before and after the frame until both agree.
      GdkRectangle frame;
      int inner_w = 0, inner_h = 0;
      for (int tries = 0; tries < 5; ++tries) {
        int before_w = 0, before_h = 0;
        gdk_window_get_geometry(gdk_window, nullptr, nullptr, &before_w, &before_h);
        gdk_window_get_frame_extents(gdk_window, &frame);
        gdk_window_get_geometry(gdk_window, nullptr, nullptr, &inner_w, &inner_h);
        if (before_w == inner_w && before_h == inner_h) break;
      }
      // Adds only the border and title bar: for a width of 800, a frame of 810 around an inner 800
      // gives 810. On a work area starting at x 1920 and 1920 wide, the window goes to 1920 +
      // (1920 - 810) / 2 = 2475.
      width += frame.width - inner_w;
      height += frame.height - inner_h;
    }
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

ShellResult maximize_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    gtk_window_maximize(GTK_WINDOW(s.window));
    return {};
  });
}

ShellResult unmaximize_window(const WindowHandle& window) {
  return with_window(window, [](WindowState& s) -> ShellResult {
    gtk_window_unmaximize(GTK_WINDOW(s.window));
    return {};
  });
}

ShellResult set_window_fullscreen(const WindowHandle& window, bool on) {
  return with_window(window, [on](WindowState& s) -> ShellResult {
    if (on) gtk_window_fullscreen(GTK_WINDOW(s.window));
    else gtk_window_unfullscreen(GTK_WINDOW(s.window));
    return {};
  });
}

ShellResult set_window_decorations(const WindowHandle& window, bool on) {
  return with_window(window, [on](WindowState& s) -> ShellResult {
    gtk_window_set_decorated(GTK_WINDOW(s.window), on);
    return {};
  });
}

std::expected<std::string, std::string> webview_current_url(const WindowHandle& window) {
  std::string url;
  auto r = with_window(window, [&url](WindowState& s) -> ShellResult {
    const char* uri = webkit_web_view_get_uri(s.webview);
    if (!uri) return std::unexpected(std::string("the web view has no address"));
    // Copied while still on the main thread, because the string belongs to the view and changes
    // with navigation.
    url = uri;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return url;
}

ShellResult navigate_webview(const WindowHandle& window, const std::string& url) {
  return with_window(window, [url](WindowState& s) -> ShellResult {
    // The address is loaded as given; the asset root that page_address adds on opening is not
    // applied here.
    webkit_web_view_load_uri(s.webview, url.c_str());
    return {};
  });
}

namespace {
// Lives on the heap because the clear finishes after the starting task has returned, and possibly
// after the caller has given up waiting. Once the clear has started, on_cleared owns it and frees
// it.
struct ClearWait {
  std::promise<ShellResult> done;
};
void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<ClearWait*>(data);
  GError* error = nullptr;
  gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (ok) {
    wait->done.set_value({});
  } else {
    wait->done.set_value(std::unexpected(std::string(error ? error->message : "clearing browsing data failed")));
  }
  if (error) g_error_free(error);
  delete wait;
}
} // namespace

ShellResult clear_browsing_data(const WindowHandle& window) {
  auto wait = new ClearWait();
  auto future = wait->done.get_future();
  bool started = false;
  auto r = with_window(window, [wait, &started](WindowState& s) -> ShellResult {
    WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(s.webview);
    // A time span of 0 means data of any age.
    webkit_website_data_manager_clear(dm, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_cleared, wait);
    started = true;
    return {};
  });
  // Without a start no callback will come, so the object still belongs to this function, and r
  // holds the reason.
  if (!started) {
    delete wait;
    return r;
  }
  // On the main thread the loop must keep running for the clear to finish, so
  // the caller there only starts it.
  if (window.state()->app->on_main_thread()) return {};
  // On a timeout the clear goes on, and wait is left for on_cleared to free.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return std::unexpected(std::string("clearing browsing data did not finish"));
  return future.get();
}

// The raw view is handed to f on the main thread; the pointer is not to be kept, since the window
// may be destroyed afterwards.
ShellResult run_on_native_webview(const WindowHandle& window, std::function<void(WebKitWebView*)> f) {
  return with_window(window, [f = std::move(f)](WindowState& s) -> ShellResult {
    f(s.webview);
    return {};
  });
}

ShellResult add_focus_hook(const WindowHandle& window, std::function<void()> f) {
  return with_window(window, [f = std::move(f)](WindowState& s) -> ShellResult {
    // Hooks are added on the main thread, where on_focus_in also reads the list. One added by a
    // running hook is first called at the next focus.
    s.focus_hooks.push_back(f);
    return {};
  });
}

} // namespace shell
