/*
 * Polls the recorded sign-out time and, when it has moved on, clears this application's cookies
 * and returns its window to the start address.
 */
#include <chrono>
#include <thread>

#include "shared_signin/device_lock.hpp"
#include "shared_signin/signout.hpp"
#include "shell/url.hpp"
#include "signin/signin.hpp"

namespace vemla {

bool check_signed_out_elsewhere(const shell::WindowHandle& main_window, std::string_view start_address) {
  const std::int64_t value = shared_signin::read_signed_out_at(shared_signin::signin_dir());
  std::int64_t seen = last_seen_signout().load();
  // Each time is acted on once: with 1000 seen, a value of 2000 clears and is stored, and the next
  // poll compares 2000 with 2000 and does nothing.
  if (seen < value) {
    last_seen_signout().store(value);
    shared_signin::log_signin_line("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)shell::clear_browsing_data(main_window);
    if (auto start = shell::parse_url(start_address))
      return shell::navigate_webview(main_window, start->serialize()).has_value();
  }
  return shell::webview_current_url(main_window).has_value();
}

// Blocks its thread until a check returns false, which happens when the window can no longer be
// navigated or asked for its address.
void run_signout_watcher(shell::WindowHandle main_window, std::string start_address) {
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  } while (check_signed_out_elsewhere(main_window, start_address));
}

} // namespace vemla
