// Page calls through the shell's page-side API into real web views.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace {

using namespace shell_test;
using nlohmann::json;

struct Calls {
  std::atomic<int> echo{0};
  std::atomic<bool> task_off_main{false};
};

shell::InvokeHandler test_handler(Calls& calls) {
  return [&calls](shell::Invoke& invoke) -> bool {
    const std::string& c = invoke.command;
    if (c == "test_echo") {
      ++calls.echo;
      shell::reply_to_invoke(invoke, invoke.bytes ? json(invoke.bytes->size()) : invoke.args.value());
      return true;
    }
    if (c == "test_task") {
      auto main_id = std::this_thread::get_id();
      shell::spawn_async_task([invoke, main_id, &calls] {
        auto text = shell::invoke_arg<std::string>(invoke, "text");
        if (!text) return shell::reply_to_invoke(invoke, std::unexpected(text.error()));
        calls.task_off_main = std::this_thread::get_id() != main_id;
        auto window = shell::invoke_calling_window(invoke);
        shell::reply_to_invoke(invoke, json{{"text", *text}, {"window", window ? window->label() : "?"}});
        shell::reply_to_invoke(invoke, json("a second answer is ignored"));
      });
      return true;
    }
    if (c == "test_args") {
      auto text = shell::invoke_arg<std::string>(invoke, "text");
      if (!text) return shell::reply_to_invoke(invoke, std::unexpected(text.error())), true;
      auto count = shell::invoke_arg<std::optional<std::uint64_t>>(invoke, "count");
      if (!count) return shell::reply_to_invoke(invoke, std::unexpected(count.error())), true;
      shell::reply_to_invoke(invoke, json{{"text", *text}, {"count", count->value_or(0)}});
      return true;
    }
    if (c == "test_forget") return true;  // never answers
    return false;
  };
}

const std::vector<std::string> kGranted = {
    "test_echo", "test_task", "test_args", "test_forget", "test_unknown",
    "plugin:window|title", "plugin:event|nope", "plugin:app|version", "plugin:app|name",
    "plugin:app|identifier", "plugin:app|toolkit_version", "plugin:app|bundle_type",
    "plugin:app|supports_multiple_windows", "test%zzecho"};

struct CallCase {
  const char* call;  // a JavaScript expression
  json expected;     // {"ok": value} or {"err": text}
};

void expect_calls(const shell::WindowHandle& w, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    auto r = run_js(w, std::string("return await ") + c.call + ";");
    EXPECT_EQ(r, c.expected) << c.call;
  }
}

const std::vector<CallCase> kCallCases = {
    {"__SHELL__.invoke('test_echo', {a: 1, s: 'x\\u00e9'})", {{"ok", {{"a", 1}, {"s", "x\xc3\xa9"}}}}},
    {"__SHELL__.invoke('test_echo')", {{"ok", json::object()}}},
    {"__SHELL__.invoke('test_echo', new Uint8Array([1, 2, 3]))", {{"ok", 3}}},
    {"__SHELL__.invoke('test_task', {text: 'hi'})", {{"ok", {{"text", "hi"}, {"window", "main"}}}}},
    {"__SHELL__.invoke('test_task', {})", {{"err", "command test_task missing required key text"}}},
    {"__SHELL__.invoke('test_args', {text: 5})",
     {{"err", "invalid args `text` for command `test_args`: expected a string, found an integer"}}},
    {"__SHELL__.invoke('test_args', {text: 't', count: -2})",
     {{"err", "invalid args `count` for command `test_args`: expected an unsigned 64-bit integer, found a negative integer"}}},
    {"__SHELL__.invoke('test_args', {text: 't', count: null})", {{"ok", {{"text", "t"}, {"count", 0}}}}},
    {"__SHELL__.invoke('test_args', new Uint8Array([1]))",
     {{"err", "command test_args expected a value for key text but the IPC call used a bytes payload"}}},
    {"__SHELL__.invoke('secret_cmd', {})", {{"err", "Command secret_cmd not allowed by ACL"}}},
    {"__SHELL__.invoke('test_unknown', {})", {{"err", "Command test_unknown not found"}}},
    {"__SHELL__.invoke('plugin:window|title', {})", {{"err", "plugin window not found"}}},
    {"__SHELL__.invoke('plugin:event|nope', {})", {{"err", "Command nope not found"}}},
    {"__SHELL__.invoke('plugin:app|version')", {{"ok", "3.2.1"}}},
    {"__SHELL__.invoke('plugin:app|name')", {{"ok", "Shell Test"}}},
    {"__SHELL__.invoke('plugin:app|identifier')", {{"ok", "test.shell.app"}}},
    {"__SHELL__.invoke('plugin:app|toolkit_version')", {{"ok", "0.1.0"}}},
    {"__SHELL__.invoke('plugin:app|bundle_type')", {{"ok", nullptr}}},
    {"__SHELL__.invoke('plugin:app|supports_multiple_windows')", {{"ok", true}}},
    {"__SHELL__.invoke('test_forget', {})", {{"err", "command test_forget ended without an answer"}}},
    {"__SHELL__.invoke('test_echo', new Blob(['x']))", {{"err", "Blob arguments are not supported; pass bytes"}}},
};

TEST(Invoke, AnswersReachThePageOverTheScheme) {
  Calls calls;
  auto status = run_app(
      make_context({{"/index.html", page("<script>window.early = typeof __SHELL__;</script>"
                                          "<iframe id=f src=\"frame.html\"></iframe>")},
                    {"/frame.html", page("frame")}},
                   kGranted),
      test_handler(calls),
      [](shell::App& app) {
        auto main = local_window("main");
        main.init_scripts = {"window.initSaw = typeof __SHELL__;"};
        return open_windows(app, {main, local_window("other")});
      },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        // The API is there before the page's first script and before the
        // window's own scripts, in the main frame only.
        EXPECT_EQ(run_js(main, "return [window.early, window.initSaw, "
                               "document.getElementById('f').contentWindow.__SHELL__ === undefined];"),
                  json({{"ok", {"object", "object", true}}}));
        expect_calls(main, kCallCases);
        EXPECT_TRUE(calls.task_off_main);
        // The key stays inside the API's closure.
        auto r = run_js(main, "return JSON.stringify(Object.keys(__SHELL__)) + document.documentElement.outerHTML;");
        EXPECT_EQ(r.dump().find(kKey), std::string::npos);

        // A window that no grant names is refused whatever it calls.
        auto other = window(app, "other");
        ASSERT_TRUE(wait_for_page(other));
        expect_calls(other, {{"__SHELL__.invoke('test_echo', {})", {{"err", "Command test_echo not allowed by ACL"}}},
                             {"__SHELL__.invoke('plugin:app|version')",
                              {{"err", "Command plugin:app|version not allowed by ACL"}}}});
      });
  ASSERT_TRUE(status) << status.error();
}

// A page whose content-security policy forbids connecting to the IPC scheme
// keeps working: after the first refused request every call goes over the
// message channel, with the same answers.
TEST(Invoke, BlockedSchemeSwitchesToTheMessageChannel) {
  Calls calls;
  std::string csp = "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src 'none'\">";
  auto status = run_app(
      make_context({{"/index.html", page("csp", csp)}}, kGranted), test_handler(calls),
      [](shell::App& app) { return open_windows(app, {local_window("main")}); },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        auto blocked = run_js(main, "await fetch('ipc://localhost/test_echo', {method: 'POST'}); return 'reached';");
        EXPECT_TRUE(blocked.contains("err")) << blocked;
        expect_calls(main, kCallCases);

        // Malformed messages are answered with a console report and run nothing.
        int before = calls.echo;
        for (const char* message : {"'not json'", "42", "JSON.stringify({cmd: 'test_echo'})",
                                    "JSON.stringify({cmd: 'test_echo', callback: 1, error: 2})",
                                    "JSON.stringify({cmd: 'test_echo', callback: 'x', error: 2, invokeKey: 'k'})"}) {
          auto r = run_js(main, std::string("return JSON.parse(await window.webkit.messageHandlers.shellIpc.postMessage(") +
                                    message + "));");
          ASSERT_TRUE(r.contains("ok")) << message << r;
          EXPECT_EQ(r["ok"]["console"], true) << message;
          EXPECT_TRUE(r["ok"]["error"].get<std::string>().starts_with("invalid IPC message: ")) << r;
        }
        EXPECT_EQ(calls.echo, before);
      });
  ASSERT_TRUE(status) << status.error();
}

// Built-ins that the page-side API calls look members up on the objects it
// hands them, through Object.prototype when the object lacks them; a page that
// hooks those members must still never see the invoke key, on either transport.
TEST(Invoke, PrototypeHooksNeverSeeTheKey) {
  Calls calls;
  const std::string hooks =
      "<script>window.seen = [];"
      "const dig = (o, d) => (d > 4 || o === null || typeof o !== 'object') ? String(o) :"
      "  Object.keys(o).map(k => k + '=' + dig(o[k], d + 1)).join(',');"
      "for (const name of ['mode', 'signal', 'credentials', 'referrer', 'cache', 'redirect'])"
      "  Object.defineProperty(Object.prototype, name, {get() { window.seen.push(dig(this, 0)); }, configurable: true});"
      "Object.defineProperty(Object.prototype, Symbol.iterator, {get() { window.seen.push(dig(this, 0)); },"
      "  configurable: true});"
      "Object.prototype.toJSON = function () { window.seen.push(dig(this, 0)); return this; };</script>";
  std::string csp = "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src 'none'\">";
  auto status = run_app(
      make_context({{"/index.html", page(hooks)}, {"/csp.html", page(hooks, csp)}}, kGranted, "main*"),
      test_handler(calls),
      [](shell::App& app) { return open_windows(app, {local_window("main"), local_window("main-csp", "csp.html")}); },
      [&](shell::App& app) {
        for (const char* label : {"main", "main-csp"}) {
          auto w = window(app, label);
          ASSERT_TRUE(wait_for_page(w)) << label;
          auto r = run_js(w, "const a = await __SHELL__.invoke('test_echo', {a: 1});"
                             "const b = await __SHELL__.invoke('test_echo', new Uint8Array([7]));"
                             "return {a: a.a, b: b, seen: window.seen.length};");
          EXPECT_EQ(r.value("ok", json()).value("a", json()), 1) << label << r;
          EXPECT_EQ(r.value("ok", json()).value("b", json()), 1) << label << r;
          auto seen = run_js(w, "return window.seen.filter(s => s.includes('" + std::string(kKey) + "')).length;");
          EXPECT_EQ(seen, json({{"ok", 0}})) << label;
        }
      });
  ASSERT_TRUE(status) << status.error();
}

// A command that takes its page away cancels the page's request on the IPC
// scheme, and the page, which cannot tell that from a blocked scheme, sends the
// call again on the message channel while it is still there. The call has run
// once already and must not run again. The page is sent to an address that
// never answers, so it stays until the re-sent call has been answered.
TEST(Invoke, ACallWhoseRequestItsNavigationCancelsRunsOnce) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // The calls stay unanswered: their answer could reach the page before the
  // navigation starts and cancels their request.
  std::vector<shell::Invoke> held;
  shell::InvokeHandler handler = [&](shell::Invoke& invoke) -> bool {
    if (invoke.command != "test_leave") return false;
    held.push_back(invoke);
    if (auto w = shell::invoke_calling_window(invoke)) (void)shell::navigate_webview(*w, nowhere);
    return true;
  };
  // The page it goes to may call too, as a page of the platform may.
  auto context = make_context({{"/index.html", page("leaves")}}, {"test_leave"});
  shell::CommandGrant remote;
  remote.caller.kind = shell::CallerContext::Kind::Remote;
  remote.caller.pattern_text = nowhere + "*";
  auto pattern = shell::UrlPattern::compile(remote.caller.pattern_text);
  ASSERT_TRUE(pattern);
  remote.caller.pattern = *pattern;
  remote.window_patterns.push_back(glob("main"));
  context.grants["test_leave"].push_back(std::move(remote));
  auto status = run_app(
      std::move(context), handler,
      [](shell::App& app) { return open_windows(app, {local_window("main")}); },
      [&](shell::App& app) {
        auto main = window(app, "main");
        ASSERT_TRUE(wait_for_page(main));
        ASSERT_EQ(run_js(main, "window.settled = null; __SHELL__.invoke('test_leave').then("
                               "(v) => { window.settled = {ok: v}; }, (e) => { window.settled = {err: String(e)}; });"),
                  json({{"ok", nullptr}}));
        json settled;
        EXPECT_TRUE(eventually([&] {
          settled = run_js(main, "return window.settled;").value("ok", json());
          return !settled.is_null();
        })) << settled;
        EXPECT_EQ(settled, json({{"err", "call already received on the IPC scheme"}}));
        // The calls are held on the main thread, and let go there.
        ASSERT_TRUE(shell::run_on_native_webview(main, [&](WebKitWebView*) {
          EXPECT_EQ(held.size(), 1u);
          held.clear();
        }));
      });
  close(silent);
  ASSERT_TRUE(status) << status.error();
}

} // namespace
