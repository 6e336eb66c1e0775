// No diagnostic or error text of the sign-in operations may carry a refresh
// token, an access token or a ticket: run them on success and failure paths
// with recognisable values and look for those values in what they wrote to
// standard error and in the error texts they returned.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyring_support.hpp"
#include "shared_signin/device_lock.hpp"
#include "shared_signin/net.hpp"
#include "shared_signin/record.hpp"
#include "shared_signin/signout.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using namespace shared_signin;
using signin_test::TlsServer;

const std::string access_token = "ACCESS-c0ffee-secret-token";
const std::string ticket = "TICKET-0123456789-secret";
const std::string refresh_token = "REFRESH.badc0de/secret=_~";
const std::string rotated_token = "ROTATED.feedf00d/secret=_~";

TEST(SecretsInLogs, NoTokenOrTicketReachesStandardErrorOrAnErrorText) {
  signin_test::clear_proxy_environment();
  ASSERT_TRUE(signin_test::keyring_available()) << "run under tests/harness/with-keyring";
  signin_test::TempDir tmp;
  TlsServer server;
  auto client = [&] {
    return signin_http_client(HttpClientOptions{.base_origin = server.origin(), .ca_file = signin_test::test_ca().ca_file});
  };
  std::vector<std::string> errors;
  signin_test::CapturedStderr captured;

  // Successful calls, with the secrets in requests and replies.
  server.route("/api/sso/ticket", {.body = R"({"ticket":")" + ticket + R"("})"});
  server.route("/api/sso/client-session",
               {.body = R"({"user":{"id":"u1"},"token":")" + access_token + R"(","refreshToken":")" + rotated_token + R"("})"});
  server.route("/api/auth/refresh", {.body = R"({"token":")" + access_token + R"(","refreshToken":")" + rotated_token + R"("})"});
  auto c = client();
  EXPECT_TRUE(request_ticket(c, access_token));
  EXPECT_TRUE(exchange_ticket(c, ticket));
  EXPECT_TRUE(refresh_session(c, refresh_token));
  // Failures: refused, bad replies, a token that cannot be a header.
  server.route("/api/sso/ticket", {.status = 403, .body = access_token});
  EXPECT_FALSE(request_ticket(c, access_token));
  server.route("/api/sso/client-session", {.body = R"({"user":{"id":7},"token":")" + access_token + R"("})"});
  EXPECT_FALSE(exchange_ticket(c, ticket));
  EXPECT_FALSE(request_ticket(c, access_token + "\r\n"));
  // The record in the store, read back, then signed out.
  ASSERT_TRUE(vault_store(vault_ids(), shared_record_to_json(*new_shared_record("u1", refresh_token))));
  EXPECT_TRUE(read_shared_record(vault_ids()));
  signin_test::lock_default_collection();
  if (auto r = read_shared_record(vault_ids()); !r) errors.push_back(r.error());
  if (auto d = vault_delete(vault_ids()); !d) errors.push_back(d.error());
  signin_test::unlock_default_collection();
  SigninContext ctx = build_signin_context(tmp.path() / "signin");
  ctx.client = client();
  auto out = sign_out_everywhere(ctx);
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
  ASSERT_EQ(errors.size(), 2u);

  const std::string log = captured.text();
  for (const std::string& secret : {access_token, ticket, refresh_token, rotated_token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "standard error holds a secret";
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

}  // namespace
