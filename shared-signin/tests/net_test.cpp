/*
 * Exercises the sign-in HTTP calls end to end against a local TLS server, checking both what is
 * sent and how replies and failures are classified. A test sets canned routes on the fixture's
 * server, makes calls through a client that trusts the test CA, and then compares the results or
 * the requests the server recorded. Silent listeners and closed ports stand in for peers that
 * never answer or refuse. The last test feeds replies straight to read_signin_reply, with no
 * server involved.
 */
#include "shared_signin/net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using namespace shared_signin;
using signin_test::TlsServer;
using Route = TlsServer::Route;

// googletest builds a new fixture for each test, so routes and recorded requests don't carry over
// from one test to the next. Proxy variables are cleared first; otherwise a proxy set on the
// developer's machine could take the requests meant for the local server.
class AuthApi : public ::testing::Test {
 protected:
  void SetUp() override { signin_test::clear_proxy_environment(); }
  // Reads the server's origin when called, and trusts the test CA so that the local certificate is
  // accepted.
  SigninHttpClient client() {
    return signin_http_client(HttpClientOptions{.base_origin = server.origin(), .ca_file = signin_test::test_ca().ca_file});
  }
  TlsServer server;
};

// Uses the steady clock, so a change of the system time during a test can't distort the measured
// span.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SigninHttpClient, BuildsTheConfiguredClient) {
  // Default options, unlike the fixture's client: this covers the set-up used without a test
  // origin or CA. Nothing is sent.
  SigninHttpClient client = signin_http_client();
  EXPECT_TRUE(client.usable());
  EXPECT_TRUE(client.configured());
}

// Each call's request as the server saw it: method, path, headers and the
// exact body with its keys in sorted order.
TEST_F(AuthApi, RequestsCarryTheExactBodiesAndHeaders) {
  server.route("/api/auth/refresh", {.body = R"({"token":"a","refreshToken":"b"})"});
  server.route("/api/sso/ticket", {.body = R"({"ticket":"0123456789abcdef"})"});
  server.route("/api/sso/client-session", {.body = R"({"user":{"id":"u"},"token":"a","refreshToken":"b"})"});
  server.route("/api/auth/logout", {.body = "ignored"});
  auto c = client();
  ASSERT_TRUE(refresh_session(c, "refresh-1"));
  // The odd spaces are deliberate input: the token must reach the header unchanged. "Bearer " plus
  // the leading space gives the two spaces before "access" in the expected value, and the two
  // inside the token stay two.
  ASSERT_TRUE(request_ticket(c, " access  token"));
  ASSERT_TRUE(exchange_ticket(c, "ticket-1"));
  logout_everywhere(c, "refresh-2");

  // The rows stand in the order of the calls above, since requests are compared by index. An empty
  // authorization means that the header must be absent, not merely blank.
  const struct {
    std::string path, body;
    std::optional<std::string> authorization;
  } expected[] = {
      {"/api/auth/refresh", R"({"refreshToken":"refresh-1"})", std::nullopt},
      {"/api/sso/ticket", R"({"panel":"rilo-desktop"})", "Bearer  access  token"},
      {"/api/sso/client-session", R"({"ticket":"ticket-1"})", std::nullopt},
      {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"refresh-2"})", std::nullopt},
  };
  const auto requests = server.requests();
  // This must stop the test on a mismatch: the loop below indexes expected by the number of
  // requests, and one request too many would read past its end.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, expected[i].path);
    EXPECT_EQ(r.body, expected[i].body);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("user-agent"), "VemlaDesktop-Signin/0.1.0");
    // An Expect header would make the client wait for a 100 Continue before sending the body.
    EXPECT_FALSE(r.headers.contains("expect"));
    if (expected[i].authorization) {
      EXPECT_EQ(r.headers.at("authorization"), *expected[i].authorization);
    } else {
      EXPECT_FALSE(r.headers.contains("authorization"));
    }
  }
}

TEST_F(AuthApi, TicketRepliesAreClassifiedByStatusAndShape) {
  // The status decides first: a 401 or a 400 carrying a perfectly good ticket is still Rejected or
  // Unavailable. Only for a 2xx does the body count, and then it must be one complete JSON object
  // with a string ticket. The length limit is pinned from both sides, with 15 characters refused
  // and 16 accepted. The embedded NUL case gives its length explicitly, because a string built
  // from the bare literal would end at the NUL and lose the junk.
  const struct {
    int status;
    std::string body;
    std::optional<ReplyErrorKind> error;  // nullopt: the ticket is returned
  } cases[] = {
      {200, R"({"ticket":"0123456789abcdef"})", std::nullopt},
      {201, R"({"ticket":"0123456789abcdef","more":1})", std::nullopt},
      {200, R"({"ticket":"0123456789abcde"})", ReplyErrorKind::BadReply},  // 15 bytes
      {200, R"({"ticket":1234567890123456789})", ReplyErrorKind::BadReply},
      {200, R"({"ticket":null})", ReplyErrorKind::BadReply},
      {200, R"({"other":"0123456789abcdef"})", ReplyErrorKind::BadReply},
      {200, R"(["0123456789abcdef"])", ReplyErrorKind::BadReply},
      {200, "ok", ReplyErrorKind::BadReply},
      {200, "", ReplyErrorKind::BadReply},
      {200, R"({"ticket":"0123456789abcdef"} trailing)", ReplyErrorKind::BadReply},
      {200, "{\"ticket\":\"0123456789abcde\xff\"}", ReplyErrorKind::BadReply},
      {200, "\xEF\xBB\xBF" R"({"ticket":"0123456789abcdef"})", ReplyErrorKind::BadReply},
      {200, R"({"ticket":"0123456789abcdef"})" + std::string("\0junk", 5), ReplyErrorKind::BadReply},
      {204, "", ReplyErrorKind::BadReply},
      {401, R"({"ticket":"0123456789abcdef"})", ReplyErrorKind::Rejected},
      {403, "forbidden", ReplyErrorKind::Rejected},
      {400, R"({"ticket":"0123456789abcdef"})", ReplyErrorKind::Unavailable},
      {404, "", ReplyErrorKind::Unavailable},
      {429, "", ReplyErrorKind::Unavailable},
      {500, R"({"ticket":"0123456789abcdef"})", ReplyErrorKind::Unavailable},
      {503, "", ReplyErrorKind::Unavailable},
      {302, "", ReplyErrorKind::Unavailable},  // a redirect without a target
  };
  auto c = client();
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.status) + " " + test.body);
    // Setting the route again changes the reply for the next call, so one client runs through the
    // whole table.
    server.route("/api/sso/ticket", {.status = test.status, .body = test.body});
    auto ticket = request_ticket(c, "access");
    if (test.error) {
      // The assertion comes before error() is read, as that is valid only on a failed result.
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error(), *test.error);
    } else {
      ASSERT_TRUE(ticket);
      EXPECT_EQ(*ticket, "0123456789abcdef");
    }
  }
}

TEST_F(AuthApi, ClientSessionAndRefreshRepliesNeedTheirFields) {
  // The reply needs a non-empty string user.id and string tokens. An empty token passes here while
  // an empty id does not, and an id at the top level is no substitute for one inside user.
  const struct {
    std::string body;
    bool ok;
  } sessions[] = {
      {R"({"user":{"id":"u-1","name":"x"},"token":"acc","refreshToken":"ref"})", true},
      {R"({"user":{"id":"u"},"token":"","refreshToken":""})", true},  // the record's rules judge these later
      {R"({"user":{"id":42},"token":"acc","refreshToken":"ref"})", false},
      {R"({"user":{"id":""},"token":"acc","refreshToken":"ref"})", false},
      {R"({"user":"u","token":"acc","refreshToken":"ref"})", false},
      {R"({"user":{},"token":"acc","refreshToken":"ref"})", false},
      {R"({"user":{"id":"u"},"refreshToken":"ref"})", false},
      {R"({"user":{"id":"u"},"token":"acc","refreshToken":7})", false},
      {R"({"id":"u","token":"acc","refreshToken":"ref"})", false},
  };
  auto c = client();
  for (const auto& test : sessions) {
    SCOPED_TRACE(test.body);
    server.route("/api/sso/client-session", {.body = test.body});
    auto session = exchange_ticket(c, "ticket");
    ASSERT_EQ(session.has_value(), test.ok);
    if (!test.ok) {
      EXPECT_EQ(session.error(), ReplyErrorKind::BadReply);
    }
  }
  // The table above checks only success or failure; this call checks that each value lands in its
  // own field, with three different strings so that a swap would show.
  server.route("/api/sso/client-session", {.body = R"({"user":{"id":"u-1"},"token":"acc","refreshToken":"ref"})"});
  auto session = exchange_ticket(c, "ticket");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "u-1");
  EXPECT_EQ(session->token, "acc");
  EXPECT_EQ(session->refresh_token, "ref");

  // The same status rules hold for a refresh, but its reply needs no user. Both tokens are
  // required: a reply with just a new access token is a BadReply.
  const struct {
    int status;
    std::string body;
    std::optional<ReplyErrorKind> error;
  } refreshes[] = {
      {200, R"({"token":"acc","refreshToken":"ref"})", std::nullopt},
      {200, R"({"token":"acc"})", ReplyErrorKind::BadReply},
      {200, R"({"token":1,"refreshToken":"ref"})", ReplyErrorKind::BadReply},
      {401, "", ReplyErrorKind::Rejected},
      {502, "", ReplyErrorKind::Unavailable},
  };
  for (const auto& test : refreshes) {
    SCOPED_TRACE(test.body);
    server.route("/api/auth/refresh", {.status = test.status, .body = test.body});
    auto result = refresh_session(c, "refresh");
    if (test.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *test.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->token, "acc");
      EXPECT_EQ(result->refresh_token, "ref");
    }
  }
}

// Redirects are followed up to ten times and only to https.
TEST_F(AuthApi, RedirectsStayOnHttpsAndEndAfterTen) {
  // Stands in for a plain http target. It is drained once at the end, so one check covers both
  // http cases of the table.
  signin_test::SilentListener plain;
  const std::string ticket_body = R"({"ticket":"0123456789abcdef"})";
  server.route("/hop/0", {.body = ticket_body});
  // Builds a chain in which /hop/N redirects to /hop/N-1 and /hop/0 returns the ticket. Starting
  // at /hop/9, the first redirect plus nine more make ten, which is allowed; starting at /hop/10
  // makes eleven, which is one too many.
  for (int i = 1; i <= 10; ++i)
    server.route("/hop/" + std::to_string(i),
                 {.status = 307, .headers = {{"Location", "/hop/" + std::to_string(i - 1)}}});
  // The last row redirects to https, so the scheme is acceptable, but nothing listens on that
  // port; the failed connection gives the same Unavailable as a refused redirect.
  const struct {
    int status;
    std::string location;
    bool ok;
  } cases[] = {
      // The first redirect leads to /hop/N, then N more follow.
      {307, "/hop/9", true},
      {307, "/hop/10", false},
      {307, "http://127.0.0.1:" + std::to_string(plain.port()) + "/api/sso/ticket", false},
      {302, "http://127.0.0.1:" + std::to_string(plain.port()) + "/api/sso/ticket", false},
      {302, "https://127.0.0.1:" + std::to_string(signin_test::closed_port()) + "/api/sso/ticket", false},
  };
  auto c = client();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.location);
    // Forgets the requests of the previous case, so the loop below sees the hops of this one
    // alone.
    server.clear_requests();
    server.route("/api/sso/ticket", {.status = test.status, .headers = {{"Location", test.location}}});
    auto ticket = request_ticket(c, "access");
    if (test.ok) {
      ASSERT_TRUE(ticket);
      // A 307 keeps the method and the body on every hop.
      for (const auto& r : server.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, R"({"panel":"rilo-desktop"})");
      }
    } else {
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error(), ReplyErrorKind::Unavailable);
    }
  }
  EXPECT_EQ(plain.drain_connections(), 0) << "no request may leave over plain http";
}

TEST_F(AuthApi, VerifiesTheServerAgainstTheSystemTrustStoreByDefault) {
  server.route("/api/sso/ticket", {.body = R"({"ticket":"0123456789abcdef"})"});
  // No ca_file is given, so the test CA is unknown to this client and the handshake fails. The
  // empty request list then shows that the access token was not sent before the certificate was
  // checked.
  SigninHttpClient system_trust = signin_http_client(HttpClientOptions{.base_origin = server.origin()});
  auto ticket = request_ticket(system_trust, "access");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ReplyErrorKind::Unavailable);
  EXPECT_TRUE(server.requests().empty());

  // The same server by name passes with the test CA.
  SigninHttpClient by_name = signin_http_client(HttpClientOptions{
      .base_origin = "https://localhost:" + std::to_string(server.port()), .ca_file = signin_test::test_ca().ca_file});
  EXPECT_TRUE(request_ticket(by_name, "access"));
}

TEST_F(AuthApi, AccessTokenThatCannotBeAHeaderIsNeverSent) {
  server.route("/api/sso/ticket", {.body = R"({"ticket":"0123456789abcdef"})"});
  auto c = client();
  // Covers CR LF, a lone LF, NUL and DEL. The NUL case passes its length of 3, since a view made
  // from the bare literal would end after the "t". Each token must fail locally, which the caller
  // sees as Unavailable, the same kind as a network failure.
  for (std::string_view bad : {std::string_view("tok\r\nX-Injected: 1"), std::string_view("tok\n"),
                               std::string_view("t\0k", 3), std::string_view("tok\x7f")}) {
    auto ticket = request_ticket(c, bad);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), ReplyErrorKind::Unavailable);
  }
  // The route would have answered with a valid ticket, so an empty list proves that the calls
  // stopped before sending rather than being turned down by the server.
  EXPECT_TRUE(server.requests().empty());
  // A ticket that is not UTF-8 cannot form a JSON body either.
  auto session = exchange_ticket(c, "tick\xff");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ReplyErrorKind::Unavailable);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthApi, UsesTheProxyOfTheEnvironment) {
  signin_test::SilentListener proxy;
  // Set before the client is built, and after SetUp has cleared the environment, so this is the
  // proxy setting in force for the call.
  signin_test::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto c = client();
  // The proxy accepts the connection and never answers the CONNECT.
  std::thread caller([&] { EXPECT_FALSE(request_ticket(c, "access")); });
  bool reached = false;
  // Polls for up to 100 times 20 ms, about 2 seconds, and stops at the first connection seen.
  for (int i = 0; i < 100 && !reached; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reached = proxy.drain_connections() > 0;
  }
  // Join before the checks: destroying a thread that is still joinable ends the process, so no
  // ASSERT that could return early may stand between its start and this line.
  caller.join();
  EXPECT_TRUE(reached);
  // An empty list shows that the client did not fall back to a direct connection when the proxy
  // stayed silent.
  EXPECT_TRUE(server.requests().empty());
}

// The call reports nothing back, so the test is that it returns normally both after a 500 and
// after a refused connection.
TEST_F(AuthApi, LogoutIgnoresEveryFailure) {
  auto c = client();
  server.route("/api/auth/logout", {.status = 500, .body = "down"});
  logout_everywhere(c, "refresh");
  SigninHttpClient nowhere = signin_http_client(
      HttpClientOptions{.base_origin = "https://127.0.0.1:" + std::to_string(signin_test::closed_port()),
                        .ca_file = signin_test::test_ca().ca_file});
  logout_everywhere(nowhere, "refresh");
  // Exactly one request: the 500 was not retried, and the second call went to the closed port
  // instead of this server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A server that completes the TLS handshake and then never answers holds
// the call for the total time-out; one that never finishes the handshake,
// for the connect time-out.
TEST_F(AuthApi, SilentServersEndAtTheTimeOuts) {
  server.route("/api/sso/ticket", {.never_answer = true});
  signin_test::SilentListener no_tls;
  // The lower bounds catch a call that gives up too early, the upper ones leave slack for a slow
  // machine. The ranges don't overlap (at most 6.0 against at least 7.9), so a stalled handshake
  // that ran until the total time-out would fail the second case.
  const struct {
    std::string origin;
    double min_s, max_s;
  } cases[] = {
      {server.origin(), 7.9, 10.0},
      {"https://127.0.0.1:" + std::to_string(no_tls.port()), 3.9, 6.0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.origin);
    // A new client per case, because the origin is fixed in the options when the client is built.
    SigninHttpClient c =
        signin_http_client(HttpClientOptions{.base_origin = test.origin, .ca_file = signin_test::test_ca().ca_file});
    const auto start = std::chrono::steady_clock::now();
    auto ticket = request_ticket(c, "access");
    const double took = seconds_since(start);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), ReplyErrorKind::Unavailable);
    EXPECT_GE(took, test.min_s);
    EXPECT_LT(took, test.max_s);
  }
}

TEST(ReadSigninReply, ClassifiesWithoutANetwork) {
  // Takes the status, the body and a flag. With the flag false even valid JSON under a 200 is a
  // BadReply, yet a 403 stays Rejected, so the status is judged before the flag. The edges of the
  // success range are 200 and 299, with 199 and 300 both Unavailable. A bare null is valid JSON
  // and counts as a value here; demanding an object is left to the individual calls.
  EXPECT_EQ(read_signin_reply({200, R"({"a":1})", true}).value(), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(read_signin_reply({200, R"({"a":1})", false}).error(), ReplyErrorKind::BadReply);
  EXPECT_EQ(read_signin_reply({299, "null", true}).value(), nullptr);
  EXPECT_EQ(read_signin_reply({199, "{}", true}).error(), ReplyErrorKind::Unavailable);
  EXPECT_EQ(read_signin_reply({300, "{}", true}).error(), ReplyErrorKind::Unavailable);
  EXPECT_EQ(read_signin_reply({403, "{}", false}).error(), ReplyErrorKind::Rejected);
}

}  // namespace
