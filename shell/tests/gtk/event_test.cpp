// Events from the application and from pages to the listeners of pages.
#include "harness.hpp"

namespace {

using namespace shell_test;
using nlohmann::json;

const std::vector<std::string> kEventCommands = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                                 "plugin:event|emit_to"};

// Each page keeps what its listeners saw in window.seen, by event name.
const char* kListen =
    "window.seen = {}; window.unlisten = {};"
    "for (const name of ['vemla://update-progress', 'ping']) {"
    "  window.seen[name] = [];"
    "  window.unlisten[name] = await __SHELL__.event.listen(name, e => window.seen[name].push(e.payload));"
    "} return true;";

json seen(const shell::WindowHandle& w, const std::string& name) {
  return run_js(w, "return window.seen['" + name + "'];").value("ok", json());
}

TEST(Events, AppAndPageEventsReachTheirListeners) {
  auto status = run_app(
      make_context({{"/index.html", page("events")}}, kEventCommands, "*"), nullptr,
      [](shell::App& app) { return open_windows(app, {local_window("main"), local_window("second")}); },
      [&](shell::App& app) {
        auto main = window(app, "main");
        auto second = window(app, "second");
        ASSERT_TRUE(wait_for_page(main));
        ASSERT_TRUE(wait_for_page(second));
        ASSERT_EQ(run_js(main, kListen), json({{"ok", true}}));
        ASSERT_EQ(run_js(second, kListen), json({{"ok", true}}));

        // From a worker thread, to every page that listens.
        json progress = {{"received", 3}, {"total", 4}, {"percent", 75}};
        ASSERT_TRUE(shell::emit_app_event(app, "vemla://update-progress", progress));
        EXPECT_TRUE(eventually([&] { return seen(main, "vemla://update-progress") == json::array({progress}); }));
        EXPECT_TRUE(eventually([&] { return seen(second, "vemla://update-progress") == json::array({progress}); }));

        // After unlisten only the other page hears it.
        EXPECT_EQ(run_js(main, "return await window.unlisten['vemla://update-progress']();"), json({{"ok", nullptr}}));
        ASSERT_TRUE(shell::emit_app_event(app, "vemla://update-progress", json{{"n", 2}}));
        EXPECT_TRUE(eventually([&] { return seen(second, "vemla://update-progress").size() == 2; }));
        EXPECT_EQ(seen(main, "vemla://update-progress").size(), 1u);

        // A page's emit reaches every listener; emit_to only the target's.
        EXPECT_EQ(run_js(second, "return await __SHELL__.event.emit('ping', 'all');"), json({{"ok", nullptr}}));
        EXPECT_EQ(run_js(second, "return await __SHELL__.event.emitTo('main', 'ping', {only: 'main'});"),
                  json({{"ok", nullptr}}));
        EXPECT_TRUE(eventually([&] { return seen(main, "ping") == json::array({"all", {{"only", "main"}}}); }));
        EXPECT_EQ(seen(second, "ping"), json::array({"all"}));

        // Listen's arguments are checked like any command's.
        EXPECT_EQ(run_js(main, "return await __SHELL__.invoke('plugin:event|listen', {event: 'x'});"),
                  json({{"err", "command plugin:event|listen missing required key handler"}}));

        // A new document starts with no listeners; emitting into it is harmless.
        ASSERT_TRUE(shell::navigate_webview(main, "app://localhost/index.html?again"));
        EXPECT_TRUE(eventually([&] {
          return run_js(main, "return location.search === '?again' && document.readyState === 'complete';")
                     .value("ok", false);
        }));
        ASSERT_TRUE(shell::emit_app_event(app, "ping", "late"));
        EXPECT_TRUE(eventually([&] { return seen(second, "ping").size() == 2; }));
        EXPECT_EQ(run_js(main, "return typeof window.seen;"), json({{"ok", "undefined"}}));
      });
  ASSERT_TRUE(status) << status.error();
}

} // namespace
