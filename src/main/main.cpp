#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "signin/signin.hpp"

namespace {

struct ContextJob {
  config::PageAssets assets;
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(config::build_app_context(job->assets, shell::page_api_script()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "application context could not be built: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (auto status = vemla::run_signin_switches(args)) return *status;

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

  // The context is built on a thread with a known stack size: its tables are
  // large and the main thread's stack limit is the user's to choose.
  ContextJob job{config::make_page_assets()};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) return 101;

  shell::AppOptions options{std::move(*job.context), vemla::make_setup_hook(std::move(capture)),
                            vemla::invoke_handler_shim, std::move(*key)};
  auto status = shell::build_and_run_app(std::move(options));
  if (!status) {
    std::fprintf(stderr, "error while running vemla desktop shell: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
