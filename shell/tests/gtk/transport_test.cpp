// Raw requests on the IPC scheme, as a hostile or broken page could send them.
#include <atomic>

#include "harness.hpp"
#include "shell/ipc_request.hpp"

namespace {

using namespace shell_test;
using nlohmann::json;

// Builds a fetch of the IPC scheme that answers {status, kind, text}.
std::string raw_fetch(const std::string& path, const std::string& method, const json& headers, const std::string& body_expr) {
  // The dumped headers serve as a JavaScript object literal. body_expr is an expression, not the
  // body itself: "'{}'" sends the two characters {}. An empty one leaves the body out, because
  // fetch rejects a GET that has one. kind is null when the response lacks the Shell-Response
  // header.
  return "const r = await fetch('ipc://localhost/" + path + "', {method: '" + method + "', headers: " + headers.dump() +
         (body_expr.empty() ? "" : ", body: " + body_expr) +
         "}); return {status: r.status, kind: r.headers.get('Shell-Response'), text: await r.text()};";
}

// The headers of a request that is accepted. Each malformed case departs from them in one place,
// so its answer can be put down to that one change.
json good_headers() {
  return {{"Content-Type", "application/json"}, {"Shell-Invoke-Key", kKey}, {"Shell-Callback", "1"}, {"Shell-Error", "2"}};
}

// Takes its own copy, so the caller's headers stay whole; the same holds for set below.
json without(json h, const std::string& name) {
  h.erase(name);
  return h;
}

json set(json h, const std::string& name, const std::string& value) {
  h[name] = value;
  return h;
}

TEST(Transport, MalformedRequestsGetTheirTextsAndRunNothing) {
  // Atomic because the handler counts in the application while the driver thread reads the total.
  std::atomic<int> runs{0};
  auto handler = [&runs](shell::Invoke& invoke) {
    ++runs;
    shell::reply_to_invoke(invoke, json("ran"));
    return true;
  };
  struct Case {
    std::string what, path, method;
    json headers;
    std::string body;
    int status;
    json kind;
    std::string text;
  };
  // One byte over the limit. The page builds the string itself, which keeps megabytes of text out
  // of the script that run_js sends.
  const std::string big = "'x'.repeat(" + std::to_string(shell::kMaxIpcBodyBytes + 1) + ")";
  // A request refused as malformed gets a 4xx or 5xx status, plain text and no Shell-Response
  // header, so kind is null. Once a request counts as a call, the status is 200 even when the call
  // is refused; kind then tells ok from error and the text is JSON, hence the inner quotes. The
  // name test%zzecho cannot be decoded, is taken as it stands, and has no grant here.
  const std::vector<Case> cases = {
      {"GET", "test_echo", "GET", good_headers(), "", 405, nullptr, "only POST and OPTIONS are allowed"},
      {"PUT", "test_echo", "PUT", good_headers(), "'{}'", 405, nullptr, "only POST and OPTIONS are allowed"},
      {"bad content type", "test_echo", "POST", set(good_headers(), "Content-Type", "no type"), "'{}'", 500, nullptr,
       "unknown content type"},
      {"content type not implemented", "test_echo", "POST", set(good_headers(), "Content-Type", "text/plain"), "'{}'", 500,
       nullptr, "content type text/plain is not implemented"},
      {"no key", "test_echo", "POST", without(good_headers(), "Shell-Invoke-Key"), "'{}'", 500, nullptr,
       "missing Shell-Invoke-Key header"},
      {"no callback", "test_echo", "POST", without(good_headers(), "Shell-Callback"), "'{}'", 500, nullptr,
       "missing Shell-Callback header"},
      {"callback not a number", "test_echo", "POST", set(good_headers(), "Shell-Error", "0x2"), "'{}'", 500, nullptr,
       "Shell-Error header value must be a decimal number"},
      {"body not JSON", "test_echo", "POST", good_headers(), "'{\"a\":'", 500, nullptr, "request body is not valid JSON"},
      {"body too large", "test_echo", "POST", good_headers(), big, 500, nullptr, "request body is too large"},
      {"not percent-encoding", "test%zzecho", "POST", good_headers(), "'{}'", 200, "error",
       "\"Command test%zzecho not allowed by ACL\""},
      {"well formed", "test_echo", "POST", good_headers(), "'{}'", 200, "ok", "\"ran\""},
  };
  auto status = run_app(
      make_context({{"/index.html", page("raw")}}, {"test_echo"}), handler,
      [](shell::App& app) { return open_windows(app, {local_window("main")}); },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        for (const auto& c : cases) {
          // The limit is longer than the default of run_js because one case sends a body above the
          // maximum size.
          auto r = run_js(main, raw_fetch(c.path, c.method, c.headers, c.body), std::chrono::seconds(30));
          // A fetch that is rejected or times out has no ok entry. Stopping here keeps the lines
          // below from indexing into an answer that is not there.
          ASSERT_TRUE(r.contains("ok")) << c.what << r;
          EXPECT_EQ(r["ok"]["status"], c.status) << c.what;
          EXPECT_EQ(r["ok"]["kind"], c.kind) << c.what;
          EXPECT_EQ(r["ok"]["text"], c.text) << c.what;
        }
        // Only the well formed case may reach the handler, so the count after all the cases is
        // exactly one.
        EXPECT_EQ(runs.load(), 1);
      });
  ASSERT_TRUE(status) << status.error();
}

// A call with another key is dropped without an answer and leaves one line on
// standard error that does not show the key.
TEST(Transport, WrongKeyIsDroppedWithOneLine) {
  std::atomic<int> runs{0};
  auto handler = [&runs](shell::Invoke& invoke) {
    ++runs;
    shell::reply_to_invoke(invoke, json(nullptr));
    return true;
  };
  // Filled on the driver thread and read after run_app has returned. run_app joins that thread, so
  // no lock is needed.
  std::string log;
  auto status = run_app(
      make_context({{"/index.html", page("key")}}, {"test_echo"}), handler,
      [](shell::App& app) { return open_windows(app, {local_window("main")}); },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        // Started only once the page is up, so that output from start-up does not count among the
        // lines. The capture redirects the standard error of the whole process and so also catches
        // what the application's own thread writes.
        testing::internal::CaptureStderr();
        // A dropped call never settles, so running into the limit is the expected result here. The
        // limit is short because the test waits it out in full, once for each transport.
        auto scheme = run_js(main, raw_fetch("test_echo", "POST", set(good_headers(), "Shell-Invoke-Key", "wrong"), "'{}'"),
                             std::chrono::milliseconds(800));
        // The same wrong-key call over the message channel. The other fields are filled in, so
        // that the message is not turned away as malformed before its key is compared.
        auto channel = run_js(main,
                              "return await window.webkit.messageHandlers.shellIpc.postMessage(JSON.stringify({cmd: "
                              "'test_echo', callback: 1, error: 2, payload: {}, options: {headers: {}}, invokeKey: 'nope'}));",
                              std::chrono::milliseconds(800));
        // Read after both waits have run out, which gives the application time to write its lines.
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(scheme, json({{"timeout", true}}));
        EXPECT_EQ(channel, json({{"timeout", true}}));
        EXPECT_EQ(runs.load(), 0);
      });
  ASSERT_TRUE(status) << status.error();
  // One line names just the origin and the other the full page address. The semicolon right after
  // the address keeps the first search from matching the second line.
  EXPECT_NE(log.find("[shell] invoke key mismatch for command test_echo from app://localhost; call dropped\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[shell] invoke key mismatch for command test_echo from app://localhost/index.html; call dropped\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  std::size_t lines = 0;
  // Each search starts one character after the last hit, so every occurrence of the prefix is
  // counted once. Two dropped calls have to give two lines; a third would mean that something else
  // was reported as well.
  for (auto at = log.find("[shell]"); at != std::string::npos; at = log.find("[shell]", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

} // namespace
