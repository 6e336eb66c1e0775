// The web-view application shell: application, windows, the invoke bridge's
// hand-over to the application, events and the task runtime.
//
// Threading: every function here may be called from any thread. Window and
// web-view operations called off the main thread are carried out on the main
// thread and their result is handed back to the caller; called on the main
// thread they run at once.
#pragma once

#include <any>
#include <cstdint>
#include <climits>
#include <limits>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/json_reader.hpp"
#include "shell/runtime.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class App;
struct WindowState;  // main-thread state of one window

// A window handle: cheap to copy, safe to keep after the window is gone (every
// operation then answers an error).
class WindowHandle {
public:
  WindowHandle() = default;
  explicit WindowHandle(std::shared_ptr<WindowState> state);
  const std::string& label() const;
  App& app() const;
  bool alive() const;
  const std::shared_ptr<WindowState>& state() const { return state_; }

private:
  std::shared_ptr<WindowState> state_;
};

using ShellResult = std::expected<void, std::string>;

struct WindowOptions {
  std::string label;
  // An external address ("https://...") or a path of the application's own pages.
  std::string url;
  bool external = true;
  std::string title;
  double width = 800, height = 600;           // inner size, logical pixels
  std::optional<std::pair<double, double>> min_size;
  bool visible = true;
  bool maximized = false;
  // Brought to the front and given the input focus once shown; otherwise the
  // window manager decides, as for any new window.
  bool focused = false;
  // Scripts run in the main frame of every page, before the page's own scripts,
  // after the shell's page-side API.
  std::vector<std::string> init_scripts;
};

std::expected<WindowHandle, std::string> open_shell_window(App& app, WindowOptions options);
std::optional<WindowHandle> find_window_by_label(App& app, std::string_view label);
// The live window labelled options.label when there is one, else a new window
// made from options. The lookup and the creation are one step on the main
// thread, so calls at the same time with one label give one window.
struct FoundOrOpened {
  WindowHandle window;
  bool opened = false;  // made by this call
};
std::expected<FoundOrOpened, std::string> find_or_open_shell_window(App& app, WindowOptions options);
ShellResult show_window(const WindowHandle& window);
ShellResult focus_window(const WindowHandle& window);
ShellResult close_window(const WindowHandle& window);
ShellResult set_window_size(const WindowHandle& window, double width, double height);
ShellResult center_window(const WindowHandle& window);
ShellResult maximize_window(const WindowHandle& window);
ShellResult unmaximize_window(const WindowHandle& window);
ShellResult set_window_fullscreen(const WindowHandle& window, bool on);
ShellResult set_window_decorations(const WindowHandle& window, bool on);
std::expected<std::string, std::string> webview_current_url(const WindowHandle& window);
ShellResult navigate_webview(const WindowHandle& window, const std::string& url);
// Removes all website data of the window's web view and waits until it is gone.
// Called on the main thread it only starts the removal: the loop has to run for
// it to finish, so the main thread cannot wait for it.
ShellResult clear_browsing_data(const WindowHandle& window);
// Runs f with the native web view on the main thread and waits for it.
ShellResult run_on_native_webview(const WindowHandle& window, std::function<void(WebKitWebView*)> f);
// Runs f each time the window gains focus (on the main thread).
ShellResult add_focus_hook(const WindowHandle& window, std::function<void()> f);

// Sends an event to every listener of every page of the application.
ShellResult emit_app_event(App& app, std::string_view event, const nlohmann::json& payload);
// The same with the payload's keys in the order they were inserted, for events
// whose listeners rely on it.
ShellResult emit_app_event_ordered(App& app, std::string_view event, const nlohmann::ordered_json& payload);

// Queues f on the main loop; false when the loop is gone.
bool post_to_event_loop(App& app, std::function<void()> f);
// Asks the event loop to end the application with this status; false when the
// request cannot be delivered.
bool request_app_exit(App& app, int status);
// Ends the process at once with this status after the shell's clean-up.
[[noreturn]] void exit_process_after_cleanup(int status);

// Application state registered by type (one value per type).
template <class T>
bool manage_state(App& app, std::shared_ptr<T> value);
template <class T>
std::shared_ptr<T> try_state(App& app);

// ---- invoke -----------------------------------------------------------------

struct InvokeResponder;  // answers one call exactly once

struct Invoke {
  std::string command;
  // The argument object, or a raw byte payload. Read from the call's text on
  // first use; shared by copies of the invoke.
  JsonDocument args;
  std::optional<std::vector<std::uint8_t>> bytes;
  WindowHandle window;           // the calling web view's window
  std::string webview_label;     // each window holds one web view, labelled as the window
  App* app = nullptr;
  std::shared_ptr<InvokeResponder> responder;
};

using InvokeResult = std::expected<nlohmann::json, std::string>;

// Answers the call; later answers of the same call are ignored.
void reply_to_invoke(const Invoke& invoke, InvokeResult result);

std::expected<WindowHandle, std::string> invoke_calling_window(const Invoke& invoke);
App& invoke_app_context(const Invoke& invoke);

// Reads one argument by key with the shell's argument texts:
//   required and absent: "command {} missing required key {}"
//   wrong JSON type:     "invalid args `{}` for command `{}`: {}"
//   bytes payload:       "command {} expected a value for key {} but the IPC call used a bytes payload"
// T may be std::string, std::string_view, bool, double, float, std::uint64_t,
// std::int64_t, nlohmann::json, or std::optional of one of them (absent or
// null: nullopt). A std::string_view is the string where the reader left it,
// valid while the invoke or a copy of it lives: a large string argument is
// read without being converted or copied.
template <class T>
std::expected<T, std::string> invoke_arg(const Invoke& invoke, std::string_view key);

// The operating system's text for an errno value.
std::string error_text(int errnum);

// ---- application ------------------------------------------------------------

// Answers true when the application handled the command (it then answers by
// itself); false lets the shell answer "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<ShellResult(App&)>;

struct AppOptions {
  AppContext context;
  SetupHook setup;
  InvokeHandler handler;
  std::string invoke_key;
};

// Builds the application, runs the set-up hook and the event loop; returns the
// exit status when the loop ends.
std::expected<int, std::string> build_and_run_app(AppOptions options);

// The context the application was built with.
const AppContext& app_context(App& app);

// ---- implementation details of the state registry ---------------------------
namespace detail {
bool manage_state_any(App& app, std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> try_state_any(App& app, std::type_index type);
} // namespace detail

template <class T>
bool manage_state(App& app, std::shared_ptr<T> value) {
  return detail::manage_state_any(app, typeid(T), std::static_pointer_cast<void>(std::move(value)));
}
template <class T>
std::shared_ptr<T> try_state(App& app) {
  return std::static_pointer_cast<T>(detail::try_state_any(app, typeid(T)));
}

namespace detail {

inline const char* json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    default: return "an unsupported value";
  }
}

// Converts one present argument; on failure gives the reader's reason.
template <class T> struct ArgReader;
template <> struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(std::string("expected a string, found ") + json_kind(v));
    return v.get<std::string>();
  }
};
template <> struct ArgReader<std::string_view> {
  static std::expected<std::string_view, std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(std::string("expected a string, found ") + json_kind(v));
    return std::string_view(v.get_ref<const std::string&>());
  }
};
template <> struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(std::string("expected a boolean, found ") + json_kind(v));
    return v.get<bool>();
  }
};
template <> struct ArgReader<double> {
  static std::expected<double, std::string> read(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(std::string("expected a number, found ") + json_kind(v));
    return v.get<double>();
  }
};
template <> struct ArgReader<float> {
  static std::expected<float, std::string> read(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(std::string("expected a number, found ") + json_kind(v));
    // Out of float's range the cast would be undefined; saturate to infinity
    // as IEEE rounding would.
    double d = v.get<double>();
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }
};
template <> struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return std::unexpected(std::string("expected an unsigned 64-bit integer, found a negative integer"));
    return std::unexpected(std::string("expected an unsigned 64-bit integer, found ") + json_kind(v));
  }
};
template <> struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return std::unexpected(std::string("expected a signed 64-bit integer, found an integer out of range"));
    }
    return std::unexpected(std::string("expected a signed 64-bit integer, found ") + json_kind(v));
  }
};
template <> struct ArgReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(const nlohmann::json& v) { return v; }
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using Inner = T; };

} // namespace detail

template <class T>
std::expected<T, std::string> invoke_arg(const Invoke& invoke, std::string_view key) {
  if (invoke.bytes) {
    return std::unexpected("command " + invoke.command + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }
  if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::optional<std::string_view>>) {
    if (auto view = invoke.args.member_string(key)) return T{*view};
  }
  // Everything else, and the answers for a string view that is not there,
  // comes from the converted value.
  const nlohmann::json* args = nullptr;
  try {
    args = &invoke.args.value();
  } catch (const std::exception& e) {
    // Out of memory, say: the command answers with it like any failed read.
    return std::unexpected("command " + invoke.command + " failed: " + e.what());
  }
  const nlohmann::json* value = nullptr;
  if (args->is_object()) {
    auto it = args->find(key);
    if (it != args->end()) value = &*it;
  }
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::Inner;
    if (!value || value->is_null()) return T{};
    auto r = detail::ArgReader<Inner>::read(*value);
    if (!r) return std::unexpected("invalid args `" + std::string(key) + "` for command `" + invoke.command + "`: " + r.error());
    return T{std::move(*r)};
  } else {
    if (!value) return std::unexpected("command " + invoke.command + " missing required key " + std::string(key));
    auto r = detail::ArgReader<T>::read(*value);
    if (!r) return std::unexpected("invalid args `" + std::string(key) + "` for command `" + invoke.command + "`: " + r.error());
    return std::move(*r);
  }
}

} // namespace shell
