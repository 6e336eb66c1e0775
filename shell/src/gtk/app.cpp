// The application object, its event loop and the state registry.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <gtk/gtk.h>

#include "app_private.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern const std::string_view shell_page_api_script_text;

namespace shell {

std::string_view page_api_script() { return shell_page_api_script_text; }

namespace {

// The page-side API names the key with this token; each process puts its own
// key there before the script is injected, so the key never sits in a global.
constexpr std::string_view kKeyToken = "__SHELL_INVOKE_KEY__";

std::string with_key(std::string_view script, const std::string& key, bool& substituted) {
  std::string out(script);
  std::string literal = nlohmann::json(key).dump();
  for (std::size_t at = out.find(kKeyToken); at != std::string::npos; at = out.find(kKeyToken, at + literal.size())) {
    out.replace(at, kKeyToken.size(), literal);
    substituted = true;
  }
  return out;
}

gboolean run_posted(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  try {
    (*f)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] a queued main-loop function failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] a queued main-loop function failed\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

bool post_main(App& app, std::function<void()> f) {
  std::lock_guard lock(app.loop_mutex);
  if (!app.loop_alive) return false;
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, delete_posted);
  return true;
}

InvokeResponder::~InvokeResponder() {
  // A call whose owner forgot to answer still settles, so the page never waits
  // for ever; the transport's references are released on the main thread.
  if (!deliver) return;
  bool unanswered = !answered.exchange(true);
  std::string text = "command " + command + " ended without an answer";
  if (app && app->on_main_thread()) {
    if (unanswered) deliver(InvokeResult(std::unexpected(text)));
    return;
  }
  // Off the main thread this thread keeps no copy of the transport's
  // references, so the main thread's is always the last.
  using Deliver = std::function<void(const InvokeResult&)>;
  auto* send = new Deliver(std::move(deliver));
  if (app) {
    post_main(*app, [send, unanswered, text] {
      std::unique_ptr<Deliver> owned(send);
      if (unanswered) (*owned)(InvokeResult(std::unexpected(text)));
    });
  }
  // Not posted: the loop is gone, WebKit objects cannot be released here, and
  // they are left to the process's end.
}

bool post_to_event_loop(App& app, std::function<void()> f) { return post_main(app, std::move(f)); }

bool request_app_exit(App& app, int status) {
  return post_main(app, [&app, status] {
    if (app.quitting) return;
    app.exit_status = status;
    app.quitting = true;
    gtk_main_quit();
  });
}

void exit_process_after_cleanup(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU form
  return text ? std::string(text) : "Unknown error " + std::to_string(errnum);
}

const AppContext& app_context(App& app) { return app.context; }

namespace detail {
bool manage_state_any(App& app, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(app.state_mutex);
  return app.states.emplace(type, std::move(value)).second;
}
std::shared_ptr<void> try_state_any(App& app, std::type_index type) {
  std::lock_guard lock(app.state_mutex);
  auto it = app.states.find(type);
  return it == app.states.end() ? nullptr : it->second;
}
} // namespace detail

namespace {

void destroy_all_windows(App& app) {
  std::vector<std::shared_ptr<WindowState>> all;
  {
    std::lock_guard lock(app.windows_mutex);
    for (auto& [label, state] : app.windows) all.push_back(state);
  }
  for (auto& state : all)
    if (state->window) gtk_widget_destroy(state->window);
}

// Ends the loop's life: later posts fail, posts that got in run now.
void close_loop(App& app) {
  {
    std::lock_guard lock(app.loop_mutex);
    app.loop_alive = false;
  }
  app.quitting = true;
  destroy_all_windows(app);
  finish_dropped_calls(app);
  for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

} // namespace

std::expected<int, std::string> build_and_run_app(AppOptions options) {
  // The desktop finds an application's entry and icon for its windows by the
  // program name (the application id on Wayland) and class (WM_CLASS on X11);
  // both are the identifier, which names the installed desktop entry, rather
  // than whatever file name the program was started by. The name must be set
  // before GTK starts and the class after, since GTK's start derives the class
  // from the name; windows read both when they are made.
  const auto& identifier = options.context.settings.identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  static bool gtk_ready = gtk_init_check(nullptr, nullptr);
  if (gtk_ready && !identifier.empty()) gdk_set_program_class(identifier.c_str());
  if (!gtk_ready) return std::unexpected(std::string("cannot open a display for the windows"));
  if (options.invoke_key.empty()) return std::unexpected(std::string("the invoke key must not be empty"));
  register_schemes();

  // Worker threads may still hold the application after the loop ends (a task
  // finishing, a watcher thread), so it lives until the process ends.
  App* app_ptr = new App();
#if defined(__SANITIZE_ADDRESS__)
  // Never freeing it is the design, not a leak: leak checking (./dev sanitize)
  // takes it, and everything it holds, as live.
  __lsan_ignore_object(app_ptr);
#endif
  App& app = *app_ptr;
  app.context = std::move(options.context);
  app.handler = std::move(options.handler);
  app.invoke_key = std::move(options.invoke_key);
  app.main_thread = std::this_thread::get_id();
  for (auto script : app.context.global_api_scripts) {
    bool substituted = false;
    app.page_api += with_key(script, app.invoke_key, substituted);
    app.page_api += '\n';
  }

  try {
    if (app.context.assets) app.context.assets->on_setup(app);
    if (options.setup) {
      auto r = options.setup(app);
      if (!r) {
        std::string text = "Failed to setup app: " + r.error();
        std::fprintf(stderr, "[shell] %s\n", text.c_str());
        close_loop(app);
        return std::unexpected(text);
      }
    }
  } catch (const std::exception& e) {
    std::string text = std::string("Failed to setup app: ") + e.what();
    close_loop(app);
    return std::unexpected(text);
  }

  if (!app.quitting) gtk_main();
  close_loop(app);
  return app.exit_status.value_or(0);
}

} // namespace shell
