/*
 * Carries out the blocking work of minting, adopting and forgetting the shared record, and logs
 * how each ended. Mint and adopt differ only in where the ticket comes from: one requests it with
 * the page's token, the other is given it. From there both follow one path that exchanges the
 * ticket for a session and stores the record under the device lock. Forgetting goes through the
 * common sign-out instead.
 */
#include "signin/operations.hpp"

#include <string>

#include "main/env.hpp"
#include "shared_signin/device_lock.hpp"
#include "shared_signin/net.hpp"
#include "shared_signin/record.hpp"

namespace vemla {

namespace {

using shared_signin::SigninFailure;
using Outcome = std::expected<bool, SigninFailure>;

// Turns a client session into the stored record, under the lock the caller holds.
Outcome store_session(shared_signin::SigninContext& ctx, const shared_signin::ClientSession& session) {
  // A record that cannot be built and one that cannot be stored are reported alike, as no_vault.
  auto record = shared_signin::new_shared_record(session.user_id, session.refresh_token);
  if (!record) return std::unexpected(SigninFailure::no_vault());
  if (!shared_signin::vault_store(ctx.ids, shared_signin::shared_record_to_json(*record)))
    return std::unexpected(SigninFailure::no_vault());
  return true;
}

// The common road of mint and adopt: lock, obtain a ticket (mint only),
// exchange it, store the record; the lock is released on every path by its guard.
template <class GetTicket>
Outcome write_record_from_ticket(const std::filesystem::path& dir, GetTicket&& get_ticket) {
  auto ctx = shared_signin::build_signin_context(dir);
  auto lock = shared_signin::acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock.held()) return std::unexpected(SigninFailure::busy());
  // Called only once the lock is held, so a busy device costs no ticket request. Mint's callable
  // uses the context's client; adopt's ignores the context and cannot fail.
  std::expected<std::string, shared_signin::ReplyErrorKind> ticket = get_ticket(ctx);
  if (!ticket) return std::unexpected(shared_signin::signin_failure_from(ticket.error()));
  auto session = shared_signin::exchange_ticket(ctx.client, *ticket);
  if (!session) return std::unexpected(shared_signin::signin_failure_from(session.error()));
  return store_session(ctx, *session);
}

// Passes the outcome through unchanged, so it can wrap a return. The test is whether a value is
// held, not the bool itself; on this path the value is always true.
Outcome logged(std::string_view operation, Outcome outcome) {
  if (outcome)
    shared_signin::log_signin_line(std::string(operation) + ": shared record written");
  else
    shared_signin::log_signin_line(std::string(operation) + ": " + std::string(outcome.error().text()));
  return outcome;
}

} // namespace

Outcome mint_shared_record(const std::filesystem::path& dir, std::string_view access) {
  // A token of only spaces ends here as "bad-token", before the lock is tried or a request is
  // made.
  if (trim_unicode_space(access).empty()) return logged("mint", std::unexpected(SigninFailure::other_word("bad-token")));
  return logged("mint", write_record_from_ticket(dir, [access](shared_signin::SigninContext& ctx) {
                  // The page's token is sent as it came; only the emptiness test trims.
                  return shared_signin::request_ticket(ctx.client, access);
                }));
}

Outcome adopt_shared_record(const std::filesystem::path& dir, std::string_view ticket) {
  if (trim_unicode_space(ticket).empty()) return logged("adopt", std::unexpected(SigninFailure::other_word("bad-ticket")));
  // The ticket is handed on untrimmed, as mint does with its token.
  return logged("adopt", write_record_from_ticket(dir, [ticket](shared_signin::SigninContext&) {
                  return std::expected<std::string, shared_signin::ReplyErrorKind>(std::string(ticket));
                }));
}

Outcome forget_shared_record(const std::filesystem::path& dir) {
  auto ctx = shared_signin::build_signin_context(dir);
  auto result = shared_signin::sign_out_everywhere(ctx);
  if (!result) {
    shared_signin::log_signin_line("forget: " + std::string(result.error().text()));
    return std::unexpected(result.error());
  }
  // Both cases are successes: true means a record was removed, false that there was none to
  // remove. Only an error takes the branch above.
  shared_signin::log_signin_line(*result ? "forget: record removed" : "forget: no record");
  return *result;
}

} // namespace vemla
