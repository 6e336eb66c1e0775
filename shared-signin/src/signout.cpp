#include "shared_signin/signout.hpp"

#include <unistd.h>

#include "fd_io.hpp"
#include "shared_signin/device_lock.hpp"

namespace shared_signin {

SigninContext build_signin_context(std::filesystem::path dir) {
  return SigninContext{std::move(dir), vault_ids(), signin_http_client(), std::chrono::milliseconds(3000)};
}

std::string_view SigninFailure::text() const {
  switch (kind) {
    case Kind::Busy: return "busy";
    case Kind::Refused: return "refused";
    case Kind::NoVault: return "no-vault";
    case Kind::Other: return other;
  }
  return other;
}

SigninFailure signin_failure_from(ReplyErrorKind kind) {
  switch (kind) {
    case ReplyErrorKind::Rejected: return SigninFailure::refused();
    case ReplyErrorKind::Unavailable: return SigninFailure::other_word("unavailable");
    case ReplyErrorKind::BadReply: return SigninFailure::other_word("bad-reply");
  }
  return SigninFailure::other_word("unavailable");
}

SignOutResult sign_out_everywhere(SigninContext& ctx) {
  LockOutcome lock = acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock.held()) return std::unexpected(SigninFailure::busy());
  // From here the guard releases the lock on every path.
  auto read = read_shared_record(ctx.ids);
  if (!read) return std::unexpected(SigninFailure::no_vault());
  const bool existed = read->has_value();
  if (existed) logout_everywhere(ctx.client, (*read)->refresh_token);
  // Also without a valid record, so that an unreadable stored text goes too.
  if (!vault_delete(ctx.ids)) return std::unexpected(SigninFailure::no_vault());
  write_signed_out_at(ctx.dir);
  release_device_lock(lock.guard);
  return existed;
}

void log_signin_line(std::string_view message) {
  std::string line = "[vemla-signin] ";
  line += message;
  line += '\n';
  detail::write_all(STDERR_FILENO, line);
}

}  // namespace shared_signin
