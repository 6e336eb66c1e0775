#include <algorithm>
#include <array>

#include "main/commands.hpp"
#include "main/settings.hpp"
#include "shell/call_check.hpp"
#include "shell/url.hpp"

namespace vemla {

namespace {

enum class Kind { Inline, Task };

struct Command {
  std::string_view name;
  Kind kind;
  void (*handler)(shell::Invoke&);
};

// Sorted by name: the dispatch is a binary search over exact names.
constexpr std::array kCommands = {
    Command{"tts_available", Kind::Inline, tts_available},
    Command{"tts_speak", Kind::Inline, tts_speak},
    Command{"tts_stop", Kind::Inline, tts_stop},
    Command{"vemla_app_ready", Kind::Inline, vemla_app_ready},
    Command{"vemla_gate_open", Kind::Inline, vemla_gate_open},
    Command{"vemla_gate_show", Kind::Inline, vemla_gate_open},
    Command{"vemla_open_app_window", Kind::Inline, vemla_open_app_window},
    Command{"vemla_open_window", Kind::Task, vemla_open_window},
    Command{"vemla_signin_forget", Kind::Task, vemla_signin_forget},
    Command{"vemla_signin_forget_here", Kind::Task, vemla_signin_forget_here},
    Command{"vemla_signin_mint", Kind::Task, vemla_signin_mint},
    Command{"vemla_signin_share", Kind::Task, vemla_signin_share},
    Command{"vemla_signin_state", Kind::Inline, vemla_signin_state},
    Command{"vemla_update_begin", Kind::Inline, vemla_update_begin},
    Command{"vemla_update_chunk", Kind::Inline, vemla_update_chunk},
    Command{"vemla_update_install", Kind::Inline, vemla_update_install},
    Command{"vemla_window_ctl", Kind::Task, vemla_window_ctl},
};

static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name));

const Command* find_command(std::string_view name) {
  auto it = std::ranges::lower_bound(kCommands, name, {}, &Command::name);
  return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

// Shared by the gate and app-ready commands: the calling window when it is the
// application's own page, else the answer has been given.
std::optional<shell::WindowHandle> own_page_caller(shell::Invoke& invoke, std::string_view refusal) {
  auto window = shell::invoke_calling_window(invoke);
  if (!window) {
    shell::reply_to_invoke(invoke, std::unexpected(window.error()));
    return std::nullopt;
  }
  if (!is_own_page(*window)) {
    shell::reply_to_invoke(invoke, std::unexpected(std::string(refusal)));
    return std::nullopt;
  }
  return *window;
}

// The panel address is a constant, so it is parsed once per process.
const std::optional<shell::Url>& panel_url() {
  static const std::optional<shell::Url> panel = []() -> std::optional<shell::Url> {
    auto url = shell::parse_url(kPanelAddress);
    if (!url) return std::nullopt;
    return std::move(*url);
  }();
  return panel;
}

} // namespace

bool handle_invoke(shell::Invoke& invoke) {
  const Command* command = find_command(invoke.command);
  if (!command) return false;
  if (command->kind == Kind::Inline) {
    command->handler(invoke);
  } else {
    shell::spawn_async_task([invoke, handler = command->handler]() mutable { handler(invoke); });
  }
  return true;
}

bool invoke_handler_shim(shell::Invoke& invoke) { return handle_invoke(invoke); }

bool is_own_page(const shell::WindowHandle& window) {
  const auto& panel = panel_url();
  if (!panel) return false;
  auto current_text = shell::webview_current_url(window);
  if (!current_text) return false;
  // The shell's parse of caller addresses: a page's address is parsed once
  // however often it calls, and on the message channel the call check has
  // parsed this very text already.
  auto current = shell::parse_caller_address(*current_text);
  if (!current) return false;
  if (current->scheme != "https") return false;
  if (shell::url_host(*current) != shell::url_host(*panel)) return false;
  return window.label() == kMainWindowLabel;
}

void vemla_gate_open(shell::Invoke& invoke) {
  auto window = own_page_caller(invoke, "gate: not the application's own page");
  if (!window) return;
  auto shown = shell::show_window(*window);
  if (!shown) {
    shell::reply_to_invoke(invoke, std::unexpected(shown.error()));
    return;
  }
  shell::reply_to_invoke(invoke, nullptr);
}

void vemla_app_ready(shell::Invoke& invoke) {
  if (own_page_caller(invoke, "ready: not the application's own page")) shell::reply_to_invoke(invoke, nullptr);
}

} // namespace vemla
