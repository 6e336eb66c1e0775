// The application's command handlers. Each one decodes its own arguments and
// answers the invoke exactly once (now, or later from a task).
#pragma once

#include "shell/app.hpp"

namespace vemla {

// Dispatch and own-page test (dispatch.cpp).
bool handle_invoke(shell::Invoke& invoke);
bool invoke_handler_shim(shell::Invoke& invoke);
bool is_own_page(const shell::WindowHandle& window);
void vemla_gate_open(shell::Invoke& invoke);
void vemla_app_ready(shell::Invoke& invoke);

// Speech (speech.cpp).
void tts_available(shell::Invoke& invoke);
void tts_speak(shell::Invoke& invoke);
void tts_stop(shell::Invoke& invoke);

// Windows (window_commands.cpp).
void vemla_window_ctl(shell::Invoke& invoke);
void vemla_open_window(shell::Invoke& invoke);
void vemla_open_app_window(shell::Invoke& invoke);

// Self-update (update.cpp).
void vemla_update_begin(shell::Invoke& invoke);
void vemla_update_chunk(shell::Invoke& invoke);
void vemla_update_install(shell::Invoke& invoke);

// Shared sign-in (signin/commands.cpp).
void vemla_signin_mint(shell::Invoke& invoke);
void vemla_signin_share(shell::Invoke& invoke);
void vemla_signin_state(shell::Invoke& invoke);
void vemla_signin_forget(shell::Invoke& invoke);
void vemla_signin_forget_here(shell::Invoke& invoke);

} // namespace vemla
