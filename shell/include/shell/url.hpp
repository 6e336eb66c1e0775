// WHATWG URL Standard parser and serialiser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct UrlError {
  std::string message;
};

// A parsed URL record. Hosts are kept serialised (domains in ASCII, IPv4 dotted,
// IPv6 in brackets, opaque hosts percent-encoded).
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  // With opaque_path, path holds exactly one element: the opaque path text.
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // The href serialisation.
  std::string serialize(bool exclude_fragment = false) const;
  // The ASCII serialisation of the origin ("null" for an opaque origin).
  std::string origin() const;

  // The URL API's component getters.
  std::string protocol() const;  // scheme + ":"
  std::string host_port() const; // "host" attribute
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
};

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);
std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base);

// The serialised host, or nothing when the URL has none. An empty host (file:///)
// is an empty text.
std::optional<std::string> url_host(const Url& url);

// The URL API's setters, which run the basic URL parser with a state override.
// They leave the URL unchanged where the standard says so and never fail loudly.
void url_set_protocol(Url& url, std::string_view value);
void url_set_username(Url& url, std::string_view value);
void url_set_password(Url& url, std::string_view value);
void url_set_host(Url& url, std::string_view value);
void url_set_hostname(Url& url, std::string_view value);
void url_set_port(Url& url, std::string_view value);
void url_set_pathname(Url& url, std::string_view value);
void url_set_search(Url& url, std::string_view value);
void url_set_hash(Url& url, std::string_view value);

// The host parser: a bracketed IPv6 address, an opaque host (is_opaque, for
// URLs of non-special schemes) or a domain, which becomes ASCII and may turn
// out to be an IPv4 address. Answers the serialised host.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque);

// The host parser's domain-to-ASCII step (UTS 46 through ICU, then the
// forbidden-code-point checks).
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict = false);

// Percent-encode sets of the standard.
enum class PercentEncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };
void percent_encode_append(std::string& out, std::string_view input, PercentEncodeSet set);
// Percent-decodes bytes; invalid sequences stay as they are.
std::string percent_decode(std::string_view input);

} // namespace shell
