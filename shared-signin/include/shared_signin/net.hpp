#pragma once
// The platform's auth API over HTTPS: refresh, hand-off ticket, client
// session and logout. Every call is a blocking POST with a compact JSON body.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shared_signin {

inline constexpr std::string_view platform_home_origin = "https://app.vemla.io";
inline constexpr std::string_view signin_user_agent = "VemlaDesktop-Signin/0.1.0";

enum class ReplyErrorKind {
  Rejected,     // the API refused the credential (401, 403)
  Unavailable,  // no usable answer: connection, TLS, time-out, other status
  BadReply,     // an answer of the wrong shape
};

struct ClientSession {
  std::string user_id;
  std::string token;  // an access token; never stored
  std::string refresh_token;
};

struct RefreshResult {
  std::string token;
  std::string refresh_token;
};

// What the client is built with. The shipped application always uses the
// defaults (the platform's origin, the system's trust store); tests point
// it at a loopback server with a CA of their own.
struct HttpClientOptions {
  std::string base_origin{platform_home_origin};
  std::optional<std::string> ca_file;
};

// One reply as the client received it.
struct HttpReply {
  long status = 0;
  std::string body;
  bool body_complete = false;  // false when reading the body failed or timed out
};

// A blocking HTTPS client over one libcurl handle. Not for concurrent use
// from two threads; each sign-in job builds its own.
class SigninHttpClient {
 public:
  SigninHttpClient(SigninHttpClient&&) noexcept;
  SigninHttpClient& operator=(SigninHttpClient&&) noexcept;
  ~SigninHttpClient();

  // False when even the fallback settings could not be applied: every
  // request then answers Unavailable.
  bool usable() const;
  // False when the configured settings failed and the fallback is in use.
  bool configured() const;

  // POSTs a JSON body to base_origin + path. Unavailable when no reply head
  // arrived; otherwise the reply, whatever its status.
  std::expected<HttpReply, ReplyErrorKind> post_json(std::string_view path, const nlohmann::json& body,
                                                     std::optional<std::string_view> bearer = std::nullopt);

  struct Impl;

 private:
  explicit SigninHttpClient(std::unique_ptr<Impl> impl);
  friend SigninHttpClient signin_http_client(const HttpClientOptions& options);
  std::unique_ptr<Impl> impl_;
};

// Connect time-out 4 s (the TLS handshake included), total 8 s, the
// library's User-Agent, proxies from the environment, at most 10 redirects
// and https only. Never fails: a client with plain settings stands in when
// the configured one cannot be built.
SigninHttpClient signin_http_client();
SigninHttpClient signin_http_client(const HttpClientOptions& options);

std::expected<RefreshResult, ReplyErrorKind> refresh_session(SigninHttpClient& client, std::string_view refresh_token);
std::expected<std::string, ReplyErrorKind> request_ticket(SigninHttpClient& client, std::string_view access_token);
std::expected<ClientSession, ReplyErrorKind> exchange_ticket(SigninHttpClient& client, std::string_view ticket);
// Every failure is ignored: the local sign-out goes on regardless.
void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token);

// 401/403 Rejected; 2xx the parsed body (BadReply when incomplete or not
// JSON); anything else Unavailable.
std::expected<nlohmann::json, ReplyErrorKind> read_signin_reply(const HttpReply& reply);

}  // namespace shared_signin
