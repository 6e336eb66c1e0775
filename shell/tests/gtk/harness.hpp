// Runs a real application of the shell (GTK windows with WebKit web views on
// the display of the test harness) and drives it from a thread of the test.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace shell_test {

// run_app installs this text as the application's invoke key. Tests send it in request headers and
// also search page contents and captured standard error for it, so it has to be a text that would
// not turn up there by itself.
inline constexpr const char* kKey = "t3st-K3y.0123456789:";

// Pages served from memory on the asset scheme.
class MemoryAssets : public shell::Assets {
public:
  // Keys are kept exactly as given and the tests write them with a leading slash, such as
  // "/index.html". The counter behind setup_calls is borrowed: it has to outlive this object, and
  // null means that nobody counts.
  explicit MemoryAssets(std::map<std::string, std::string> pages, int* setup_calls = nullptr)
      : setup_calls_(setup_calls) {
    for (auto& [k, v] : pages) pages_[k] = std::vector<std::uint8_t>(v.begin(), v.end());
  }
  void on_setup(shell::App&) const override {
    // The hook is const, but the counter lies outside the object and can still be raised.
    if (setup_calls_) ++*setup_calls_;
  }
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    auto it = pages_.find(std::string(key));
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  // The names and spans point into pages_, so they are valid only while this object lives. Nothing
  // changes the map after construction.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_entries() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    for (auto& [k, v] : pages_) out.emplace_back(k, v);
    return out;
  }
  std::vector<shell::CspHash> hashes_for(std::string_view) const override { return {}; }

private:
  std::map<std::string, std::vector<std::uint8_t>> pages_;
  int* setup_calls_;
};

inline shell::Glob glob(std::string_view text) {
  // A pattern that does not compile throws here, so a mistyped pattern cannot pass for one that
  // matches nothing.
  auto g = shell::Glob::compile(text);
  if (!g) throw std::runtime_error("bad glob");
  return std::move(*g);
}

// A context whose grant table admits each of `commands` for local pages in
// windows whose label matches `window_pattern`.
inline shell::AppContext make_context(std::map<std::string, std::string> pages, std::vector<std::string> commands,
                                      std::string window_pattern = "main") {
  shell::AppContext ctx;
  ctx.settings.product_name = "Shell Test";
  ctx.settings.version = "3.2.1";
  ctx.settings.identifier = "test.shell.app";
  ctx.has_app_manifest = true;
  ctx.assets = std::make_unique<MemoryAssets>(std::move(pages));
  ctx.global_api_scripts.push_back(shell::page_api_script());
  for (auto& c : commands) {
    shell::CommandGrant grant;
    grant.caller.kind = shell::CallerContext::Kind::Local;
    grant.window_patterns.push_back(glob(window_pattern));
    // A command named twice gets two equal grants. A command that is not named gets no entry,
    // which the refusal tests depend on.
    ctx.grants[c].push_back(std::move(grant));
  }
  return ctx;
}

inline std::string page(std::string_view body, std::string_view head = "") {
  return "<!doctype html><html><head>" + std::string(head) + "</head><body>" + std::string(body) + "</body></html>";
}

// Runs the application; `open` creates the windows in the set-up hook, `drive`
// then runs on a thread of its own. The application ends when `drive` returns.
inline std::expected<int, std::string> run_app(shell::AppContext ctx, shell::InvokeHandler handler,
                                               std::function<shell::ShellResult(shell::App&)> open,
                                               std::function<void(shell::App&)> drive) {
  // Declared outside the set-up hook because the hook starts the thread and the join comes after
  // the application has ended.
  std::thread driver;
  shell::AppOptions options;
  options.context = std::move(ctx);
  options.handler = std::move(handler);
  options.invoke_key = kKey;
  options.setup = [&](shell::App& app) -> shell::ShellResult {
    // When opening fails, the error goes back to the application and no driver thread is started.
    auto r = open(app);
    if (!r) return r;
    driver = std::thread([&app, drive] {
      // A failed ASSERT in drive only returns from it, so the exit request below still runs and
      // the test does not hang. An exception must not leave drive, because one that escapes a
      // thread ends the process.
      drive(app);
      shell::request_app_exit(app, 0);
    });
    return {};
  };
  auto status = shell::build_and_run_app(std::move(options));
  // Joining a thread that was never started throws, hence the check. The join also keeps the
  // caller's locals, which drive usually captures by reference, alive until drive is done.
  if (driver.joinable()) driver.join();
  return status;
}

inline shell::WindowOptions local_window(std::string label, std::string path = "index.html") {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(path);
  o.external = false;
  o.title = "test";
  o.width = 640;
  o.height = 480;
  return o;
}

inline shell::ShellResult open_windows(shell::App& app, std::vector<shell::WindowOptions> windows) {
  // Stops at the first window that fails; those opened before it are left open.
  for (auto& w : windows) {
    auto r = shell::open_shell_window(app, std::move(w));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Runs an async function body in the page's main world and gives
// {"ok": value} or {"err": text}; {"timeout": true} when it does not settle.
inline nlohmann::json run_js(const shell::WindowHandle& window, const std::string& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Shared with the completion callback, which may still come after this function has timed out
  // and returned.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  // JSON.stringify leaves out undefined members, so a body without a result would give {} instead
  // of an ok entry; it is turned into null. For example, "return 1 + 1;" gives {"ok":2}, and a
  // throw inside the body gives {"err":"Error: ..."}.
  std::string wrapped = "try { const v = await (async () => { " + body +
                        " })(); return JSON.stringify({ok: v === undefined ? null : v}); }"
                        " catch (e) { return JSON.stringify({err: String(e)}); }";
  auto r = shell::run_on_native_webview(window, [promise, wrapped](WebKitWebView* view) {
    // The C callback takes a single pointer, so a heap copy of the shared_ptr goes through it. The
    // callback owns that copy and deletes it on both of its paths.
    auto* boxed = new std::shared_ptr<std::promise<std::string>>(promise);
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          GError* error = nullptr;
          // A null value means that the call itself failed, and error then says why. Exceptions of
          // the body do not end up here, since the wrapper has already turned them into text.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            (*p)->set_value(text ? text : "null");
            g_free(text);
            g_object_unref(value);
          } else {
            (*p)->set_value(nlohmann::json({{"err", error ? error->message : "?"}}).dump());
          }
          if (error) g_error_free(error);
          delete p;
        },
        boxed);
  });
  if (!r) return {{"err", r.error()}};
  // This blocks the calling thread while the web view finishes on the GTK main loop, so run_js has
  // to be called from another thread, such as the driver.
  if (future.wait_for(limit) != std::future_status::ready) return {{"timeout", true}};
  // Parsing is told not to throw; text that is not JSON gives a discarded value, which equals no
  // expected answer.
  return nlohmann::json::parse(future.get(), nullptr, false);
}

// Waits until the window's page has the shell's API.
inline bool wait_for_page(const shell::WindowHandle& window) {
  for (int i = 0; i < 200; ++i) {
    auto r = run_js(window, "return document.readyState === 'complete' && typeof __SHELL__ === 'object';",
                    std::chrono::seconds(2));
    // An err or timeout answer has no ok entry and counts as not ready yet, so a page that is
    // still loading is simply asked again.
    if (r.value("ok", false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline shell::WindowHandle window(shell::App& app, std::string_view label) {
  auto w = shell::find_window_by_label(app, label);
  if (!w) throw std::runtime_error("no window " + std::string(label));
  return *w;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The limit is looked at between calls only. A slow f, such as one that waits in run_js, can run
  // past it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and f runs at least once even with a zero limit.
  return f();
}

} // namespace shell_test
