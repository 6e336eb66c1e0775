/*
 * Tries at start-up to turn the stored shared record into a page address that signs this
 * application in. Under the device lock it reads the record, renews the session, stores the
 * renewed credential and then asks for a ticket; each step that fails ends the attempt with a
 * failure word. The sign-out time is noted before any of this, so that the later check reacts only
 * to newer sign-outs.
 */
#include "shared_signin/device_lock.hpp"
#include "shared_signin/net.hpp"
#include "shared_signin/record.hpp"
#include "shared_signin/signout.hpp"
#include "shared_signin/url.hpp"
#include "signin/signin.hpp"

namespace vemla {

namespace {

StartOutcome failed(std::string word) { return StartOutcome{std::nullopt, std::move(word)}; }

// The lock is held until return, so reading, renewing and storing form one step for others that
// take the same lock.
StartOutcome hand_off(shared_signin::SigninContext& ctx, std::string_view start_address) {
  auto lock = shared_signin::acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock.held()) return failed("busy");

  auto stored = shared_signin::read_shared_record(ctx.ids);
  if (!stored) return failed("no-vault");
  if (!*stored) return failed("no-record");
  const shared_signin::SharedRecord& record = **stored;

  auto renewed = shared_signin::refresh_session(ctx.client, record.refresh_token);
  if (!renewed) {
    if (renewed.error() == shared_signin::ReplyErrorKind::Rejected) {
      // A refused credential is removed so that the other applications stop using it.
      (void)shared_signin::vault_delete(ctx.ids);
      return failed("refused");
    }
    return failed("offline");
  }

  auto next_record = shared_signin::new_shared_record(record.user_id, renewed->refresh_token);
  if (!next_record) return failed("no-vault");
  // Stored before the ticket is requested: if that request then fails as "offline", the renewed
  // credential is already kept for the next start.
  if (!shared_signin::vault_store(ctx.ids, shared_signin::shared_record_to_json(*next_record))) return failed("no-vault");

  auto ticket = shared_signin::request_ticket(ctx.client, renewed->token);
  if (!ticket) {
    if (ticket.error() == shared_signin::ReplyErrorKind::Rejected) {
      (void)shared_signin::vault_delete(ctx.ids);
      return failed("refused");
    }
    return failed("offline");
  }
  return StartOutcome{shared_signin::session_handoff_url(*ticket, shared_signin::next_path(start_address)), {}};
}

} // namespace

StartOutcome start_signin_handoff(std::string_view start_address) {
  auto ctx = shared_signin::build_signin_context(shared_signin::signin_dir());
  // Taken before the hand-off: a sign-out recorded while it runs has a later time and is still
  // noticed by check_signed_out_elsewhere.
  last_seen_signout().store(shared_signin::read_signed_out_at(ctx.dir));
  StartOutcome outcome = hand_off(ctx, start_address);
  // Only the failure word is logged, never the hand-off address, which carries the ticket.
  shared_signin::log_signin_line(outcome.ok() ? std::string("start: shared session → ticket hand-off")
                                              : "start: own sign-in (" + outcome.failure + ")");
  return outcome;
}

} // namespace vemla
