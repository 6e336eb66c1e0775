// Main-thread state of the application and its windows, shared by the GTK
// sources of the shell. Nothing here is part of the application's API.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace shell {

// Owns one GObject reference.
template <class T>
class GRef {
public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}  // adopts a reference
  static GRef ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  GRef(GRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) { reset(); p_ = o.p_; o.p_ = nullptr; }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }
  void reset() { if (p_) g_object_unref(p_); p_ = nullptr; }
  // Gives up the reference without dropping it.
  T* release() { T* p = p_; p_ = nullptr; return p; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

struct WindowState {
  App* app = nullptr;
  std::string label;
  std::atomic<bool> alive{true};
  // Main thread only from here on.
  GtkWidget* window = nullptr;       // owned by GTK; null once destroyed
  WebKitWebView* webview = nullptr;  // child of window
  GRef<WebKitUserContentManager> content_manager;
  std::vector<std::function<void()>> focus_hooks;
  // GTK reports the old size until the window manager has answered a resize,
  // so centring right after one works from the size asked for.
  std::optional<std::pair<int, int>> requested_size;
  std::pair<int, int> min_size{0, 0};
  // Event name -> handler ids registered by the current page.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  // Callback ids of the current page's latest calls on the IPC scheme, oldest
  // first. A navigation cancels such a request whether or not it has been
  // answered, and the page then sends the same call on the message channel,
  // where it must not run a second time.
  std::deque<std::uint64_t> scheme_callbacks;
  // The last handle may go on any thread; WebKit's objects go on the main one.
  ~WindowState();
};

// One unanswered call: the transport's way of answering, kept on the main
// thread. `deliver` holds the references to the WebKit request or reply.
struct InvokeResponder {
  App* app = nullptr;
  std::string command;
  std::atomic<bool> answered{false};
  std::function<void(const InvokeResult&)> deliver;  // main thread only
  ~InvokeResponder();
};

class App {
public:
  AppContext context;
  InvokeHandler handler;
  std::string invoke_key;
  std::string page_api;  // the page-side API with this process's key in it
  std::thread::id main_thread;

  // Guards `loop_alive`; a post either lands before the loop is drained or fails.
  std::mutex loop_mutex;
  bool loop_alive = true;
  std::optional<int> exit_status;
  bool quitting = false;

  std::mutex windows_mutex;  // writes happen on the main thread
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex permission_mutex;  // the permission lock of the call check

  // Calls dropped for a wrong invoke key: kept unanswered so that their
  // promises never settle, up to a bound.
  std::deque<std::function<void()>> dropped_calls;  // each finishes one call with an error

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// Queues f on the default main context; false once the loop is gone.
bool post_main(App& app, std::function<void()> f);

// Runs f on the main thread and hands its result back; on the main thread it
// runs at once. `gone` is the result when the loop no longer runs.
template <class R>
R run_on_main(App& app, std::function<R()> f, R gone);

// Installs the schemes on the default web context (once per process).
void register_schemes();
// Connects the message channel and user scripts to a new web view's content manager.
void install_page_bridge(const std::shared_ptr<WindowState>& state);
// Answers a request for the application's own pages.
void on_asset_request(WebKitURISchemeRequest* request, gpointer);
// Forgets the page's listeners (on a new document).
void forget_page(WindowState& state);
// Answers every dropped call with an error (at shutdown).
void finish_dropped_calls(App& app);

std::shared_ptr<WindowState> window_state_of(WebKitWebView* view);

inline constexpr std::string_view kWindowGone = "window is gone";
inline constexpr std::string_view kLoopGone = "the event loop is not running";
inline constexpr std::string_view kToolkitVersion = "0.1.0";

// ---- template bodies ---------------------------------------------------------

} // namespace shell

#include <future>

namespace shell {

template <class R>
R run_on_main(App& app, std::function<R()> f, R gone) {
  if (app.on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool posted = post_main(app, [promise, f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!posted) return gone;
  try {
    return future.get();
  } catch (...) {
    // Dropped unrun (the loop ended) or f threw.
    return gone;
  }
}

} // namespace shell
