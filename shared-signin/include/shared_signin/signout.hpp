#pragma once
// What every sign-in operation works with, the outcome words they answer
// with, and the sign-out of every application of the platform.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared_signin/net.hpp"
#include "shared_signin/record.hpp"

namespace shared_signin {

struct SigninContext {
  std::filesystem::path dir;  // signin_dir()
  VaultIds ids;               // vault_ids()
  SigninHttpClient client;    // signin_http_client()
  std::chrono::milliseconds lock_timeout{3000};
};

// Each operation builds its own: the given directory, the shared entry, a
// fresh client and the 3 s lock time-out.
SigninContext build_signin_context(std::filesystem::path dir);

// The outcome words: "busy", "refused", "no-vault", or one of "bad-token",
// "bad-ticket", "unavailable", "bad-reply".
struct SigninFailure {
  enum class Kind { Busy, Refused, NoVault, Other };
  Kind kind = Kind::Other;
  std::string other;  // the word when kind is Other

  static SigninFailure busy() { return {Kind::Busy, {}}; }
  static SigninFailure refused() { return {Kind::Refused, {}}; }
  static SigninFailure no_vault() { return {Kind::NoVault, {}}; }
  static SigninFailure other_word(std::string word) { return {Kind::Other, std::move(word)}; }

  std::string_view text() const;
  bool operator==(const SigninFailure&) const = default;
};

// Rejected "refused", Unavailable "unavailable", BadReply "bad-reply".
SigninFailure signin_failure_from(ReplyErrorKind kind);

// Done (whether a valid record existed) or a failure.
using SignOutResult = std::expected<bool, SigninFailure>;

// Under the device lock: read the record, tell the platform to end its
// sessions (ignoring the answer), delete the entry even when its text was
// unreadable, and advance the signed-out marker. Produces only Busy (the
// lock was not taken) and NoVault (the store failed; the marker stays).
SignOutResult sign_out_everywhere(SigninContext& ctx);

// Writes "[vemla-signin] " + message + "\n" to standard error in one write.
void log_signin_line(std::string_view message);

}  // namespace shared_signin
