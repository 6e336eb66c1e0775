#include "main/window_commands.hpp"

#include <array>
#include <cmath>

#include "main/child_process.hpp"
#include "main/commands.hpp"
#include "main/page_scripts.hpp"
#include "main/settings.hpp"

namespace vemla {

double clamp_size(std::optional<double> value, SizeRule rule) {
  if (!value || std::isnan(*value)) return rule.fallback;
  if (*value < rule.lo) return rule.lo;
  if (*value > rule.hi) return rule.hi;
  return *value;
}

std::string further_window_label(const std::optional<std::string>& label) {
  std::string out;
  if (label) {
    for (char c : *label) {
      if (out.size() == kMaxLabelLength) break;
      bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (kept) out += c;
    }
  }
  if (out.empty()) out = kDefaultFurtherLabel;
  return out;
}

bool is_platform_window_address(const shell::Url& panel, const shell::Url& url) {
  auto host = shell::url_host(url);
  return url.scheme == "https" && host && *host == shell::url_host(panel);
}

namespace {

using shell::ShellResult;
using shell::WindowHandle;

void answer(const shell::Invoke& invoke, const ShellResult& result) {
  if (result) {
    shell::reply_to_invoke(invoke, nullptr);
  } else {
    shell::reply_to_invoke(invoke, std::unexpected(result.error()));
  }
}

void refuse(const shell::Invoke& invoke, std::string text) {
  shell::reply_to_invoke(invoke, std::unexpected(std::move(text)));
}

struct WindowOp {
  std::string_view name;
  ShellResult (*run)(const WindowHandle& window, double width, double height);
};

// Secondary steps whose errors the page never hears about are discarded with
// (void): a window that cannot leave fullscreen can still be resized.
constexpr std::array<WindowOp, 7> kWindowOps{{
    {"size",
     [](const WindowHandle& w, double width, double height) -> ShellResult {
       (void)shell::set_window_fullscreen(w, false);
       (void)shell::unmaximize_window(w);
       if (auto r = shell::set_window_size(w, width, height); !r) return r;
       (void)shell::center_window(w);
       return {};
     }},
    {"close", [](const WindowHandle& w, double, double) { return shell::close_window(w); }},
    {"front",
     [](const WindowHandle& w, double, double) {
       (void)shell::show_window(w);
       return shell::focus_window(w);
     }},
    {"framed", [](const WindowHandle& w, double, double) { return shell::set_window_decorations(w, true); }},
    {"frameless", [](const WindowHandle& w, double, double) { return shell::set_window_decorations(w, false); }},
    {"maximize", [](const WindowHandle& w, double, double) { return shell::maximize_window(w); }},
    {"fullscreen", [](const WindowHandle& w, double, double) { return shell::set_window_fullscreen(w, true); }},
}};

} // namespace

void vemla_window_ctl(shell::Invoke& invoke) {
  auto window = shell::invoke_calling_window(invoke);
  if (!window) return refuse(invoke, window.error());
  auto op = shell::invoke_arg<std::string>(invoke, "op");
  if (!op) return refuse(invoke, op.error());
  auto width = shell::invoke_arg<std::optional<double>>(invoke, "width");
  if (!width) return refuse(invoke, width.error());
  auto height = shell::invoke_arg<std::optional<double>>(invoke, "height");
  if (!height) return refuse(invoke, height.error());

  for (const auto& entry : kWindowOps) {
    if (entry.name == *op) {
      return answer(invoke, entry.run(*window, clamp_size(*width, kCtlWidth), clamp_size(*height, kCtlHeight)));
    }
  }
  refuse(invoke, "vemla_window_ctl: unknown op");
}

void vemla_open_window(shell::Invoke& invoke) {
  shell::App& app = shell::invoke_app_context(invoke);
  auto url_text = shell::invoke_arg<std::string>(invoke, "url");
  if (!url_text) return refuse(invoke, url_text.error());
  auto width = shell::invoke_arg<std::optional<double>>(invoke, "width");
  if (!width) return refuse(invoke, width.error());
  auto height = shell::invoke_arg<std::optional<double>>(invoke, "height");
  if (!height) return refuse(invoke, height.error());
  auto label_arg = shell::invoke_arg<std::optional<std::string>>(invoke, "label");
  if (!label_arg) return refuse(invoke, label_arg.error());
  auto title = shell::invoke_arg<std::optional<std::string>>(invoke, "title");
  if (!title) return refuse(invoke, title.error());

  auto panel = shell::parse_url(kPanelAddress);
  if (!panel) return refuse(invoke, "vemla_open_window: no panel address");
  auto url = shell::parse_url(*url_text);
  if (!url) return refuse(invoke, "vemla_open_window: bad address");
  if (!is_platform_window_address(*panel, *url)) return refuse(invoke, "vemla_open_window: foreign host refused");

  shell::WindowOptions options;
  options.label = further_window_label(*label_arg);
  options.url = url->serialize();
  options.external = true;
  options.title = title->has_value() ? **title : std::string(kDefaultFurtherTitle);
  options.width = clamp_size(*width, kOpenWidth);
  options.height = clamp_size(*height, kOpenHeight);
  options.focused = true;
  options.init_scripts = {window_init_script(panel->serialize(), "")};
  // One step on the main thread: two calls with one label at the same time
  // must not both miss the window and both try to make it.
  auto window = shell::find_or_open_shell_window(app, std::move(options));
  if (!window) return refuse(invoke, window.error());
  if (!window->opened) {
    // The window keeps its page; only bring it forward.
    (void)shell::show_window(window->window);
  }
  (void)shell::focus_window(window->window);
  shell::reply_to_invoke(invoke, nullptr);
}

void vemla_open_app_window(shell::Invoke& invoke) {
  auto url_text = shell::invoke_arg<std::string>(invoke, "url");
  if (!url_text) return refuse(invoke, url_text.error());
  auto panel = shell::parse_url(kPanelAddress);
  if (!panel) return refuse(invoke, "vemla_open_app_window: no panel address");
  auto url = shell::parse_url(*url_text);
  if (!url) return refuse(invoke, "bad address");
  if (!is_platform_window_address(*panel, *url)) return refuse(invoke, "foreign host refused");
  auto exe = own_executable_path();
  if (!exe) return refuse(invoke, exe.error());
  if (auto started = start_program({*exe, url->serialize()}, ChildOutput::Inherit); !started) {
    return refuse(invoke, started.error());
  }
  shell::reply_to_invoke(invoke, nullptr);
}

} // namespace vemla
