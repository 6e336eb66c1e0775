/*
 * Checks how an IPC request is taken apart in three stages: the method, the head made of path and
 * headers, and the body. Head cases start from a header list that parses and alter it through
 * with(), so the error text that comes back can be tied to the alteration; a few rows break two
 * things at once to fix which is reported first. The lists are built anew for each use, so the
 * tests share no state. Errors are compared by exact text, so rewording a message means changing
 * these tables too.
 */
#include <gtest/gtest.h>

#include "shell/ipc_request.hpp"

namespace {

using shell::IpcHeaders;

// The two callback ids differ so that a reader which swapped them would fail GoodHeadIsRead.
IpcHeaders good_headers() {
  return {{"Content-Type", "application/json"},
          {"Shell-Invoke-Key", "k3y"},
          {"Origin", "https://app.example.test"},
          {"Shell-Callback", "12"},
          {"Shell-Error", "13"}};
}

// The list comes in by value, so calls can be nested to change two headers. A null value leaves
// the header out, while an empty string keeps it present with no text. Names are compared byte for
// byte: one in another case is appended beside the existing pair.
IpcHeaders with(IpcHeaders h, const std::string& name, std::optional<std::string> value) {
  std::erase_if(h, [&](auto& kv) { return kv.first == name; });
  if (value) h.emplace_back(name, *value);
  return h;
}

TEST(IpcRequest, MethodsAreSortedIntoPreflightPostAndRefused) {
  EXPECT_EQ(shell::classify_ipc_method("OPTIONS"), shell::IpcMethod::Preflight);
  EXPECT_EQ(shell::classify_ipc_method("POST"), shell::IpcMethod::Post);
  // Method names are case-sensitive, so lower-case "post" is refused like an unknown method.
  for (auto m : {"GET", "PUT", "post", "", "DELETE"}) EXPECT_EQ(shell::classify_ipc_method(m), shell::IpcMethod::NotAllowed) << m;
}

TEST(IpcRequest, MalformedHeadsGetTheirTexts) {
  struct Case {
    const char* what;
    IpcHeaders headers;
    std::string error;
  };
  // No row breaks two of the invoke key, Origin and callback headers together, so their order
  // among themselves is not fixed here.
  const Case cases[] = {
      {"content type that does not parse", with(good_headers(), "Content-Type", "garbage"), "unknown content type"},
      {"content type with a bad parameter", with(good_headers(), "Content-Type", "application/json; =x"), "unknown content type"},
      {"content type not implemented", with(good_headers(), "Content-Type", "text/plain;charset=UTF-8"),
       "content type text/plain is not implemented"},
      {"no invoke key", with(good_headers(), "Shell-Invoke-Key", std::nullopt), "missing Shell-Invoke-Key header"},
      {"invoke key not text", with(good_headers(), "Shell-Invoke-Key", "k\x01y"), "Shell-Invoke-Key header value must be a string"},
      {"no Origin", with(good_headers(), "Origin", std::nullopt), "missing Origin header"},
      {"Origin not text", with(good_headers(), "Origin", "https://a\xc3\xa9.test"), "Origin header value must be a string"},
      {"Origin not a URL", with(good_headers(), "Origin", "null"), "Origin header is not a valid URL"},
      {"no success callback", with(good_headers(), "Shell-Callback", std::nullopt), "missing Shell-Callback header"},
      {"callback not a number", with(good_headers(), "Shell-Callback", "12a"), "Shell-Callback header value must be a decimal number"},
      {"callback negative", with(good_headers(), "Shell-Callback", "-1"), "Shell-Callback header value must be a decimal number"},
      {"callback empty", with(good_headers(), "Shell-Callback", ""), "Shell-Callback header value must be a decimal number"},
      {"callback too large", with(good_headers(), "Shell-Callback", "99999999999999999999999"),
       "Shell-Callback header value must be a decimal number"},
      {"no error callback", with(good_headers(), "Shell-Error", std::nullopt), "missing Shell-Error header"},
      // The content type is reported before the headers that follow it.
      {"first failure decides", with(with(good_headers(), "Origin", std::nullopt), "Content-Type", "x"), "unknown content type"},
      // A content type that parses but has no body reader is the body's
      // failure, reported after every header.
      {"not implemented after the headers", with(with(good_headers(), "Origin", std::nullopt), "Content-Type", "text/plain"),
       "missing Origin header"},
      {"not implemented after the callbacks",
       with(with(good_headers(), "Shell-Error", std::nullopt), "Content-Type", "text/plain"), "missing Shell-Error header"},
  };
  for (const auto& c : cases) {
    auto head = shell::parse_ipc_request_head("/cmd", c.headers);
    ASSERT_FALSE(head) << c.what;
    EXPECT_EQ(head.error(), c.error) << c.what;
  }
}

TEST(IpcRequest, GoodHeadIsRead) {
  auto head = shell::parse_ipc_request_head("/plugin%3Aevent%7Clisten", with(good_headers(), "content-type", "Application/JSON; charset=utf-8"));
  ASSERT_TRUE(head) << head.error();
  // The leading slash is dropped and the escapes are decoded: %3A gives ":" and %7C gives "|".
  EXPECT_EQ(head->command, "plugin:event|listen");
  EXPECT_EQ(head->body_kind, shell::IpcBodyKind::Json);
  EXPECT_EQ(head->invoke_key, "k3y");
  EXPECT_EQ(head->origin, "https://app.example.test");
  EXPECT_EQ(head->callback, 12u);
  EXPECT_EQ(head->error, 13u);

  // No content type: raw bytes.
  auto raw = shell::parse_ipc_request_head("/x", with(good_headers(), "Content-Type", std::nullopt));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body_kind, shell::IpcBodyKind::Raw);
}

TEST(IpcRequest, CommandKeyIsDecodedAndMadeValidText) {
  struct Case {
    const char* path;
    std::string command;
  };
  // The leading slash is optional, and a bare "/" gives an empty command that this stage accepts.
  // E2 82 starts the three-byte character E2 82 AC, so the cut-off form counts as one bad
  // sequence, while C0 can start no character and AF cannot stand alone, which makes two.
  const Case cases[] = {
      {"/test_echo", "test_echo"},
      {"test_echo", "test_echo"},
      {"/a%20b", "a b"},
      {"/bad%zzescape%", "bad%zzescape%"},      // not an escape: left as it is
      {"/x%FFy", "x\xef\xbf\xbdy"},               // invalid UTF-8 replaced
      {"/%E2%82", "\xef\xbf\xbd"},                // a cut-off sequence is one replacement
      {"/%C0%AF", "\xef\xbf\xbd\xef\xbf\xbd"},    // an overlong form is not text
      {"/%E2%82%AC", "\xe2\x82\xac"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    auto head = shell::parse_ipc_request_head(c.path, good_headers());
    ASSERT_TRUE(head) << c.path;
    EXPECT_EQ(head->command, c.command) << c.path;
  }
}

TEST(IpcRequest, BodiesAreParsedByKind) {
  // The span borrows the characters, so the text must outlive the call that reads it.
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto json = shell::parse_ipc_body(shell::IpcBodyKind::Json, bytes(R"({"a":[1,"b"]})"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->args.value(), nlohmann::json::parse(R"({"a":[1,"b"]})"));
  EXPECT_FALSE(json->bytes);

  // An empty body counts as malformed JSON, not as a call without arguments.
  for (std::string_view bad : {"", "{", "{\"a\":1}x", "\xff", "[1,]"}) {
    auto r = shell::parse_ipc_body(shell::IpcBodyKind::Json, bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "request body is not valid JSON");
  }

  // The explicit length is needed because the text begins with a NUL byte, at which the plain
  // constructor would stop and give an empty string.
  std::string binary("\x00\x01\xff", 3);
  auto raw = shell::parse_ipc_body(shell::IpcBodyKind::Raw, bytes(binary));
  ASSERT_TRUE(raw && raw->bytes);
  EXPECT_EQ(raw->bytes->size(), 3u);
  EXPECT_EQ((*raw->bytes)[2], 0xff);

  // One byte over the limit, sent as Raw so that JSON syntax cannot be the cause of the refusal.
  std::string huge(shell::kMaxIpcBodyBytes + 1, ' ');
  auto too_big = shell::parse_ipc_body(shell::IpcBodyKind::Raw, bytes(huge));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "request body is too large");
}

} // namespace
