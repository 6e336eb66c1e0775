/*
 * Answers the page's sign-in commands by running the blocking operations as jobs and turning their
 * nested results into one reply. Minting and sharing go through a common template that checks the
 * window, the argument, the page and the on/off setting before it starts a job; both ways of
 * forgetting share one job runner. A command that also clears this application's own cookies first
 * records the sign-out time in the process-wide value defined here, which the start-up hand-off
 * and the sign-out check use too.
 */
#include <string>

#include "main/commands.hpp"
#include "main/env.hpp"
#include "main/settings.hpp"
#include "shared_signin/device_lock.hpp"
#include "shared_signin/record.hpp"
#include "signin/operations.hpp"
#include "signin/signin.hpp"

namespace vemla {

namespace {

using shared_signin::SigninFailure;
using JobOutcome = std::expected<bool, SigninFailure>;

// Unpacks two layers of failure: a job that did not complete gives "worker", an operation that
// failed gives its own text, and otherwise the bool is sent. A false is therefore a successful
// answer, not an error.
void answer(shell::Invoke& invoke, const std::expected<JobOutcome, shell::JobError>& job) {
  if (!job) {
    shell::reply_to_invoke(invoke, std::unexpected(std::string("worker")));
  } else if (!*job) {
    shell::reply_to_invoke(invoke, std::unexpected(std::string(job->error().text())));
  } else {
    shell::reply_to_invoke(invoke, **job);
  }
}

// The calling window when it is the application's own page; otherwise the
// call has been answered ("no", or the shell's text when there is no window).
std::optional<shell::WindowHandle> own_page_or_no(shell::Invoke& invoke) {
  auto window = shell::invoke_calling_window(invoke);
  if (!window) {
    shell::reply_to_invoke(invoke, std::unexpected(window.error()));
    return std::nullopt;
  }
  if (!is_own_page(*window)) {
    shell::reply_to_invoke(invoke, std::unexpected(std::string("no")));
    return std::nullopt;
  }
  return *window;
}

// The first check that fails decides the answer, and each early return has replied exactly once.
// With shared sign-in off the page gets false rather than an error.
template <class Operation>
void run_record_writer(shell::Invoke& invoke, std::string_view key, Operation operation) {
  auto window = shell::invoke_calling_window(invoke);
  if (!window) {
    shell::reply_to_invoke(invoke, std::unexpected(window.error()));
    return;
  }
  auto value = shell::invoke_arg<std::string>(invoke, key);
  if (!value) {
    shell::reply_to_invoke(invoke, std::unexpected(value.error()));
    return;
  }
  if (!is_own_page(*window)) {
    shell::reply_to_invoke(invoke, std::unexpected(std::string("no")));
    return;
  }
  if (!shared_signin_enabled()) {
    shell::reply_to_invoke(invoke, false);
    return;
  }
  auto dir = shared_signin::signin_dir();
  // The job owns its copies of the folder and the text, so nothing in it refers back to the
  // invoke's argument.
  answer(invoke, shell::run_blocking_job([dir, text = std::move(*value), operation] { return operation(dir, text); }));
}

// When shared sign-in is off this yields the same false as "no record existed", without starting a
// job.
std::expected<JobOutcome, shell::JobError> run_forget_job() {
  if (!shared_signin_enabled()) return JobOutcome(false);
  auto dir = shared_signin::signin_dir();
  return shell::run_blocking_job([dir] { return forget_shared_record(dir); });
}

} // namespace

void vemla_signin_mint(shell::Invoke& invoke) {
  run_record_writer(invoke, "access", [](const std::filesystem::path& dir, const std::string& access) {
    return mint_shared_record(dir, access);
  });
}

void vemla_signin_share(shell::Invoke& invoke) {
  run_record_writer(invoke, "ticket", [](const std::filesystem::path& dir, const std::string& ticket) {
    return adopt_shared_record(dir, ticket);
  });
}

void vemla_signin_forget(shell::Invoke& invoke) { answer(invoke, run_forget_job()); }

void vemla_signin_forget_here(shell::Invoke& invoke) {
  auto window = own_page_or_no(invoke);
  if (!window) return;
  auto job = run_forget_job();
  // Only a failure stops here. An outcome of false, meaning no record or shared sign-in off, still
  // goes on to clear this application's cookies and show the panel.
  if (!job || !*job) {
    answer(invoke, job);
    return;
  }
  // Recorded before the cookies go, so that the signed-out check does not
  // clear this application a second time for its own sign-out.
  last_seen_signout().store(shared_signin::read_signed_out_at(shared_signin::signin_dir()));
  shared_signin::log_signin_line("forget: this app clears its cookies now");
  (void)shell::clear_browsing_data(*window);
  (void)shell::navigate_webview(*window, std::string(kPanelAddress));
  answer(invoke, job);
}

void vemla_signin_state(shell::Invoke& invoke) {
  if (!own_page_or_no(invoke)) return;
  bool signed_in = false;
  if (shared_signin_enabled()) {
    // A record that cannot be read counts as signed out, just like an absent one; the page is not
    // told which it was.
    auto record = shared_signin::read_shared_record(shared_signin::vault_ids());
    signed_in = record && record->has_value();
  }
  shell::reply_to_invoke(invoke, nlohmann::json{{"signed_in", signed_in}});
}

bool shared_signin_enabled() {
  // " 0 " turns it off; unset, "1" or "false" leaves it on.
  auto value = read_env_var("VEMLA_SHARED_SIGNIN");
  return !(value && trim_unicode_space(*value) == "0");
}

// Starts at 0, so until something is stored any positive sign-out time counts as new.
std::atomic<std::int64_t>& last_seen_signout() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

} // namespace vemla
