#include "shared_signin/net.hpp"

#include <curl/curl.h>

#include <mutex>

namespace shared_signin {
namespace {

using nlohmann::json;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Settings shared by both forms of the client. Only https is spoken, also
// after a redirect, so no token ever travels in the clear.
bool apply_common(CURL* h, const HttpClientOptions& options) {
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (ok && options.ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  return ok;
}

bool apply_configured(CURL* h, const HttpClientOptions& options) {
  return apply_common(h, options) && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 4000L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_USERAGENT, signin_user_agent.data()) == CURLE_OK;
}

bool apply_fallback(CURL* h, const HttpClientOptions& options) {
  return apply_common(h, options) && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L) == CURLE_OK;
}

// What an HTTP header value may hold: no control characters but tab.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

const std::string* string_field(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::expected<json, ReplyErrorKind> call(SigninHttpClient& client, std::string_view path, const json& body,
                                         std::optional<std::string_view> bearer = std::nullopt) {
  auto reply = client.post_json(path, body, bearer);
  if (!reply) return std::unexpected(reply.error());
  return read_signin_reply(*reply);
}

}  // namespace

struct SigninHttpClient::Impl {
  CURL* handle = nullptr;
  std::string base_origin;
  bool configured = false;

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

SigninHttpClient::SigninHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigninHttpClient::SigninHttpClient(SigninHttpClient&&) noexcept = default;
SigninHttpClient& SigninHttpClient::operator=(SigninHttpClient&&) noexcept = default;
SigninHttpClient::~SigninHttpClient() = default;

bool SigninHttpClient::usable() const { return impl_ && impl_->handle; }
bool SigninHttpClient::configured() const { return impl_ && impl_->configured; }

SigninHttpClient signin_http_client() { return signin_http_client(HttpClientOptions{}); }

SigninHttpClient signin_http_client(const HttpClientOptions& options) {
  init_curl_once();
  auto impl = std::make_unique<SigninHttpClient::Impl>();
  impl->base_origin = options.base_origin;
  impl->handle = curl_easy_init();
  if (impl->handle) {
    if (apply_configured(impl->handle, options)) {
      impl->configured = true;
    } else {
      curl_easy_reset(impl->handle);
      if (!apply_fallback(impl->handle, options)) {
        // Without https-only settings no request may be sent at all.
        curl_easy_cleanup(impl->handle);
        impl->handle = nullptr;
      }
    }
  }
  return SigninHttpClient(std::move(impl));
}

std::expected<HttpReply, ReplyErrorKind> SigninHttpClient::post_json(std::string_view path, const nlohmann::json& body,
                                                                     std::optional<std::string_view> bearer) {
  if (!usable()) return std::unexpected(ReplyErrorKind::Unavailable);
  std::string payload;
  try {
    payload = body.dump();
  } catch (const std::exception&) {
    return std::unexpected(ReplyErrorKind::Unavailable);  // text that is not UTF-8
  }
  if (bearer && !is_header_value(*bearer)) return std::unexpected(ReplyErrorKind::Unavailable);

  CURL* h = impl_->handle;
  const std::string url = impl_->base_origin + std::string(path);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for bodies over 1 KiB.
  headers = curl_slist_append(headers, "Expect:");
  if (bearer) {
    std::string header = "Authorization: Bearer ";
    header += *bearer;
    headers = curl_slist_append(headers, header.c_str());
  }
  HttpReply reply;
  CURLcode rc = CURLE_FAILED_INIT;
  if (headers && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body) == CURLE_OK) {
    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  // Nothing of this request (its headers, its body) stays on the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(headers);

  if (reply.status == 0) return std::unexpected(ReplyErrorKind::Unavailable);  // no reply head
  reply.body_complete = rc == CURLE_OK;
  return reply;
}

std::expected<nlohmann::json, ReplyErrorKind> read_signin_reply(const HttpReply& reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(ReplyErrorKind::Rejected);
  if (reply.status < 200 || reply.status > 299) return std::unexpected(ReplyErrorKind::Unavailable);
  if (!reply.body_complete) return std::unexpected(ReplyErrorKind::BadReply);
  // A leading byte-order mark, which the parser would skip, is not JSON; nor
  // is a NUL byte, where the parser would stop reading.
  if (reply.body.starts_with("\xEF\xBB\xBF") || reply.body.find('\0') != std::string::npos)
    return std::unexpected(ReplyErrorKind::BadReply);
  try {
    json value = json::parse(reply.body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(ReplyErrorKind::BadReply);
    return value;
  } catch (const std::exception&) {
    return std::unexpected(ReplyErrorKind::BadReply);
  }
}

std::expected<RefreshResult, ReplyErrorKind> refresh_session(SigninHttpClient& client, std::string_view refresh_token) {
  auto value = call(client, "/api/auth/refresh", json{{"refreshToken", refresh_token}});
  if (!value) return std::unexpected(value.error());
  const std::string* token = string_field(*value, "token");
  const std::string* rotated = string_field(*value, "refreshToken");
  if (!token || !rotated) return std::unexpected(ReplyErrorKind::BadReply);
  return RefreshResult{*token, *rotated};
}

std::expected<std::string, ReplyErrorKind> request_ticket(SigninHttpClient& client, std::string_view access_token) {
  auto value = call(client, "/api/sso/ticket", json{{"panel", "rilo-desktop"}}, access_token);
  if (!value) return std::unexpected(value.error());
  const std::string* ticket = string_field(*value, "ticket");
  if (!ticket || ticket->size() < 16) return std::unexpected(ReplyErrorKind::BadReply);
  return *ticket;
}

std::expected<ClientSession, ReplyErrorKind> exchange_ticket(SigninHttpClient& client, std::string_view ticket) {
  auto value = call(client, "/api/sso/client-session", json{{"ticket", ticket}});
  if (!value) return std::unexpected(value.error());
  const json* user = nullptr;
  if (value->is_object()) {
    const auto it = value->find("user");
    if (it != value->end()) user = &*it;
  }
  const std::string* user_id = user ? string_field(*user, "id") : nullptr;
  const std::string* token = string_field(*value, "token");
  const std::string* refresh_token = string_field(*value, "refreshToken");
  if (!user_id || user_id->empty() || !token || !refresh_token) return std::unexpected(ReplyErrorKind::BadReply);
  return ClientSession{*user_id, *token, *refresh_token};
}

void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token) {
  (void)client.post_json("/api/auth/logout", json{{"everywhere", true}, {"refreshToken", refresh_token}});
}

}  // namespace shared_signin
