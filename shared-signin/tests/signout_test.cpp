/*
 * Runs sign_out_everywhere against the real keyring, a local TLS server and a temporary directory,
 * and checks its effects in all three: the stored entry, the logout request, and the marker and
 * lock files. A completed sign-out removes the entry and advances the marker even if the logout
 * call fails. When the lock or the store cannot be had, it returns an error and leaves the entry
 * and marker alone. The remaining tests pin the default context, the failure words and the log
 * line format.
 */
#include "shared_signin/signout.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "keyring_support.hpp"
#include "shared_signin/device_lock.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using namespace shared_signin;
using namespace std::chrono_literals;
using signin_test::TempDir;
using signin_test::TlsServer;
namespace fs = std::filesystem;

// Meets the token rules, so a record holding it reads as valid, and is distinctive enough that
// finding it in the log can only mean a leak.
const std::string refresh_token = "RT.sign-out/everywhere=_~+0123456789";

// Starts a test with no entry and a logout route that answers. Tests that need a record store it
// themselves.
class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    signin_test::clear_proxy_environment();
    ASSERT_TRUE(signin_test::keyring_available()) << "run under tests/harness/with-keyring";
    ASSERT_TRUE(vault_delete(vault_ids()));
    server.route("/api/auth/logout", {.body = "{}"});
  }
  void TearDown() override { (void)vault_delete(vault_ids()); }

  // Takes the context as production code builds it and swaps only the client, so logout goes to
  // the given origin and the test CA vouches for its certificate.
  SigninContext context(const std::string& origin) {
    SigninContext ctx = build_signin_context(dir);
    ctx.client = signin_http_client(HttpClientOptions{.base_origin = origin, .ca_file = signin_test::test_ca().ca_file});
    return ctx;
  }
  SigninContext context() { return context(server.origin()); }
  // Keeps only the logout calls, so a test can count them apart from other requests.
  std::vector<TlsServer::Request> logout_requests() const {
    std::vector<TlsServer::Request> out;
    for (auto& r : server.requests())
      if (r.path == "/api/auth/logout") out.push_back(r);
    return out;
  }

  TempDir tmp;
  // Must stay declared after tmp, since members are initialised in declaration order and this one
  // uses its path. The directory itself is not created here.
  fs::path dir = tmp.path() / "signin";
  TlsServer server;
};

TEST(SigninContext, IsBuiltWithTheSharedEntryAndAThreeSecondLock) {
  SigninContext ctx = build_signin_context("/some/dir");
  EXPECT_EQ(ctx.dir, fs::path("/some/dir"));
  EXPECT_EQ(ctx.ids.service, "io.vemla.desktop.signin");
  EXPECT_EQ(ctx.ids.account, "shared");
  EXPECT_EQ(ctx.lock_timeout, 3s);
  EXPECT_TRUE(ctx.client.configured());
}

TEST(SigninFailure, WordsAndTheMappingOfReplyErrors) {
  EXPECT_EQ(SigninFailure::busy().text(), "busy");
  EXPECT_EQ(SigninFailure::refused().text(), "refused");
  EXPECT_EQ(SigninFailure::no_vault().text(), "no-vault");
  EXPECT_EQ(SigninFailure::other_word("bad-token").text(), "bad-token");
  // Rejected must give the same value as refused(), so callers can compare against it; the other
  // two kinds are checked by their word.
  EXPECT_EQ(signin_failure_from(ReplyErrorKind::Rejected), SigninFailure::refused());
  EXPECT_EQ(signin_failure_from(ReplyErrorKind::Unavailable).text(), "unavailable");
  EXPECT_EQ(signin_failure_from(ReplyErrorKind::BadReply).text(), "bad-reply");
}

// The record goes (also an unreadable one, also when the logout fails) and
// the marker grows, whatever the platform answers.
TEST_F(SignOut, RemovesTheEntryAndAdvancesTheMarker) {
  enum class Logout { Answers, Fails, Unreachable };
  const std::string valid = shared_record_to_json({1, "user-1", refresh_token, 7});
  const struct {
    const char* name;
    std::optional<std::string> stored;
    Logout logout;
    // The expected return value: whether a valid record was found, not whether an item was
    // deleted. Unreadable text gives false although its item is removed as well.
    bool existed;
  } cases[] = {
      {"valid record", valid, Logout::Answers, true},
      {"logout answers 500", valid, Logout::Fails, true},
      {"logout unreachable", valid, Logout::Unreachable, true},
      {"no record", std::nullopt, Logout::Answers, false},
      {"unreadable text", std::string("{\"v\":1,\"user_id\":\"u\""), Logout::Answers, false},
      {"invalid token", shared_record_to_json({1, "u", "short", 7}), Logout::Answers, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the cases, so earlier requests would spoil the count below.
    server.clear_requests();
    server.route("/api/auth/logout", {.status = c.logout == Logout::Fails ? 500 : 200, .body = "{}"});
    if (c.stored) {
      ASSERT_TRUE(vault_store(vault_ids(), *c.stored));
    }
    fs::create_directories(dir);
    // A fixed starting marker makes the result exact: 9000000000000 must become 9000000000001.
    signin_test::write_file(dir / "signed-out-at", "9000000000000\n");

    // Nothing listens on the closed port, so the logout gets no reply at all, unlike the 500 case.
    SigninContext ctx = c.logout == Logout::Unreachable
                            ? context("https://127.0.0.1:" + std::to_string(signin_test::closed_port()))
                            : context();
    signin_test::CapturedStderr captured;
    SignOutResult result = sign_out_everywhere(ctx);
    // Taken before the checks, so it holds just what the sign-out wrote.
    const std::string log = captured.text();

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, c.existed);
    EXPECT_EQ(signin_test::matching_item_count(), 0);
    EXPECT_EQ(read_signed_out_at(dir), 9000000000001);
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
    const auto logouts = logout_requests();
    // Exactly one request is expected, also after a 500, so a failed logout is not repeated.
    // Without a valid record there is no token to send, and no request may appear.
    if (c.existed && c.logout != Logout::Unreachable) {
      ASSERT_EQ(logouts.size(), 1u);
      EXPECT_EQ(logouts[0].body, R"({"everywhere":true,"refreshToken":")" + refresh_token + R"("})");
    } else {
      EXPECT_TRUE(logouts.empty());
    }
    EXPECT_EQ(log.find(refresh_token), std::string::npos) << "a refresh token reached standard error";
  }
}

TEST_F(SignOut, IsBusyWhileAnotherProcessHoldsTheLock) {
  ASSERT_TRUE(vault_store(vault_ids(), shared_record_to_json({1, "user-1", refresh_token, 7})));
  const pid_t holder = signin_test::spawn_lock_holder(dir, tmp.path() / "ready");
  // Confirms that the other process has the lock before the sign-out starts; otherwise the
  // sign-out could win it.
  ASSERT_EQ(signin_test::read_file(tmp.path() / "ready"), "held");

  SigninContext ctx = context();
  // Shorter than the default of three seconds. The upper limit of 1.5 seconds below then shows
  // that this value is the one used.
  ctx.lock_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  SignOutResult result = sign_out_everywhere(ctx);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(holder, SIGKILL);
  // Killed and reaped before the first ASSERT, so a failing check leaves no child holding the
  // lock.
  signin_test::wait_child(holder);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SigninFailure::busy());
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 1.5);
  EXPECT_EQ(signin_test::matching_item_count(), 1) << "nothing changes without the lock";
  // No marker was written in this test, and that reads as 0.
  EXPECT_EQ(read_signed_out_at(dir), 0);
  EXPECT_TRUE(server.requests().empty());
}

// A store that cannot be read keeps its record and the marker, and the
// lock is released.
TEST_F(SignOut, LockedStoreIsNoVaultAndChangesNothing) {
  const std::string valid = shared_record_to_json({1, "user-1", refresh_token, 7});
  ASSERT_TRUE(vault_store(vault_ids(), valid));
  signin_test::lock_default_collection();
  SigninContext ctx = context();
  SignOutResult result = sign_out_everywhere(ctx);
  // Unlocked before the checks, because an ASSERT that returned early would leave the collection
  // locked for TearDown.
  signin_test::unlock_default_collection();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SigninFailure::no_vault());
  EXPECT_EQ(read_signed_out_at(dir), 0);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  EXPECT_TRUE(logout_requests().empty());
  auto read = read_shared_record(vault_ids());
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(shared_record_to_json(**read), valid);
}

TEST(LogSigninLine, WritesOnePrefixedLine) {
  signin_test::CapturedStderr captured;
  log_signin_line("forget: no record");
  // An empty message still gives a full line, with the blank after the prefix kept.
  log_signin_line("");
  EXPECT_EQ(captured.text(), "[vemla-signin] forget: no record\n[vemla-signin] \n");
}

}  // namespace
