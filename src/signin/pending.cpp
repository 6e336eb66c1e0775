// Temporary stand-ins while the shared sign-in glue is being written.
#include "main/commands.hpp"
#include "signin/signin.hpp"

namespace vemla {
// Every command here still replies to its invoke, and with the same shape as the full answer: a
// bool, or an object holding "signed_in" for the state.
void vemla_signin_mint(shell::Invoke& i) { shell::reply_to_invoke(i, false); }
void vemla_signin_share(shell::Invoke& i) { shell::reply_to_invoke(i, false); }
void vemla_signin_state(shell::Invoke& i) { shell::reply_to_invoke(i, nlohmann::json{{"signed_in", false}}); }
void vemla_signin_forget(shell::Invoke& i) { shell::reply_to_invoke(i, false); }
void vemla_signin_forget_here(shell::Invoke& i) { shell::reply_to_invoke(i, false); }
bool shared_signin_enabled() { return false; }
std::atomic<std::int64_t>& last_seen_signout() {
  static std::atomic<std::int64_t> v{0};
  return v;
}
// No address is set, so ok() is false and the caller gets one of the listed failure words.
StartOutcome start_signin_handoff(std::string_view) { return {std::nullopt, "no-vault"}; }
bool check_signed_out_elsewhere(const shell::WindowHandle&, std::string_view) { return false; }
void run_signout_watcher(shell::WindowHandle, std::string) {}
// An empty result stands for "no switch present", so no exit status is given.
std::optional<int> run_signin_switches(std::span<const std::string>) { return std::nullopt; }
} // namespace vemla
