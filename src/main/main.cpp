/*
 * Runs the process from its arguments to its exit status. A sign-in switch can end it at once;
 * otherwise the start address, title, invoke key and application context are gathered first and
 * then moved into the shell, which runs until the application ends. A failed preparation step or a
 * failed run returns 101.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "main/child_process.hpp"
#include "main/commands.hpp"
#include "main/data_dirs.hpp"
#include "main/startup.hpp"
#include "signin/signin.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (auto status = vemla::run_signin_switches(args)) return *status;

  // The last argument 0 keeps a value the user has already set. This runs before the context
  // thread starts, since setenv must not race with readers of the environment.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  vemla::SetupCapture capture;
  capture.start_address = vemla::start_address_from_args(args);
  capture.title = vemla::window_title_for_locale();

  auto key = vemla::draw_invoke_key();
  if (!key) {
    std::fprintf(stderr, "error while running vemla desktop shell: no random source: %s\n", key.error().c_str());
    return 101;
  }

  auto context = vemla::build_app_context_on_own_thread(config::make_page_assets());
  if (!context) {
    if (!context.error().empty()) std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }

  // Has to come before the context is moved into the options below.
  vemla::make_engine_data_folders_private(context->settings.identifier);

  shell::AppOptions options{std::move(*context), vemla::make_setup_hook(std::move(capture)),
                            vemla::invoke_handler_shim, std::move(*key)};
  auto status = shell::build_and_run_app(std::move(options));
  // What the speech commands still wait for ends with the application; what
  // was started to outlive it (speech, an installer, a new instance) stays.
  vemla::end_bounded_programs();
  if (!status) {
    std::fprintf(stderr, "error while running vemla desktop shell: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
