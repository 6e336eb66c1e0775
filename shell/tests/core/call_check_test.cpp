// The call check's own rules on a small table: denials, exemptions, labels of
// the web view, several admitting grants, and the answer texts. The shipped
// table is checked as a whole in config/tests.
#include <gtest/gtest.h>

#include "shell/call_check.hpp"

namespace {

using namespace shell;

CommandGrant grant(CallerContext::Kind kind, std::string origin, std::vector<std::string> windows,
                   std::vector<std::string> webviews = {}) {
  CommandGrant g;
  g.caller.kind = kind;
  if (kind == CallerContext::Kind::Remote) {
    g.caller.pattern_text = origin;
    auto pattern = UrlPattern::compile(origin);
    EXPECT_TRUE(pattern) << origin;
    g.caller.pattern = *pattern;
  }
  for (const auto& w : windows) g.window_patterns.push_back(*Glob::compile(w));
  for (const auto& w : webviews) g.webview_patterns.push_back(*Glob::compile(w));
  return g;
}

AppContext small_context() {
  AppContext ctx;
  ctx.has_app_manifest = true;
  std::vector<CommandGrant> list;
  list.push_back(grant(CallerContext::Kind::Local, "", {"main"}));
  list.push_back(grant(CallerContext::Kind::Remote, "https://app.example.org", {"main"}));
  list.push_back(grant(CallerContext::Kind::Remote, "https://*.example.org", {"main"}));
  ctx.grants.emplace("app_cmd", std::move(list));
  std::vector<CommandGrant> by_webview;
  by_webview.push_back(grant(CallerContext::Kind::Remote, "https://app.example.org", {"never"}, {"panel-*"}));
  ctx.grants.emplace("plugin:window|title", std::move(by_webview));
  return ctx;
}

// Positions of the admitting grants inside the key's list.
std::vector<int> positions(const AppContext& ctx, std::string_view key,
                           const std::expected<std::vector<const CommandGrant*>, CallRefusal>& result) {
  std::vector<int> out;
  const auto& list = ctx.grants.find(key)->second;
  for (const auto* g : *result) out.push_back(static_cast<int>(g - list.data()));
  return out;
}

TEST(CallCheck, CollectsEveryAdmittingGrantInOrder) {
  auto ctx = small_context();
  struct Case {
    const char* address;
    bool local;
    std::vector<int> grants;  // empty: refused
  };
  const Case cases[] = {
      {"https://app.example.org", false, {1, 2}},
      {"https://other.example.org", false, {2}},
      {"https://example.org", false, {}},
      {"app://localhost", true, {0}},
      // A local caller never passes a Remote grant, whatever its address says.
      {"https://app.example.org", true, {0}},
      {"app://localhost", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto result = check_call(ctx, "app_cmd", "main", "main", c.address, c.local);
    if (c.grants.empty()) {
      ASSERT_FALSE(result) << c.address;
      EXPECT_EQ(result.error().message, "Command app_cmd not allowed by ACL");
    } else {
      ASSERT_TRUE(result) << c.address;
      EXPECT_EQ(positions(ctx, "app_cmd", result), c.grants) << c.address;
    }
  }
}

TEST(CallCheck, WebviewLabelAlsoAdmits) {
  auto ctx = small_context();
  EXPECT_TRUE(check_call(ctx, "plugin:window|title", "main", "panel-1", "https://app.example.org", false));
  EXPECT_FALSE(check_call(ctx, "plugin:window|title", "panel-1", "main", "https://app.example.org", false));
}

TEST(CallCheck, DeniedTableRefusesByCallerKindOnly) {
  auto ctx = small_context();
  std::vector<CommandGrant> denial;
  denial.push_back(grant(CallerContext::Kind::Remote, "https://*.example.org", {"unrelated-label"}));
  ctx.denied_grants.emplace("app_cmd", std::move(denial));
  auto remote = check_call(ctx, "app_cmd", "main", "main", "https://app.example.org", false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message, "Command app_cmd not allowed by ACL");
  // The denial names remote pages only, so the local page still gets its grant.
  auto local = check_call(ctx, "app_cmd", "main", "main", "app://localhost", true);
  ASSERT_TRUE(local);
  EXPECT_EQ(positions(ctx, "app_cmd", local), std::vector<int>{0});
}

TEST(CallCheck, Exemptions) {
  auto ctx = small_context();
  struct Case {
    bool has_app_manifest;
    const char* key;
    const char* label;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      // The channel-data command needs no grant, from anywhere.
      {true, "plugin:__SHELL__|fetch_channel_data", "vemla-game", false, true},
      {true, "plugin:__SHELL__|fetch_channel_data", "main", true, true},
      // With the application's own set present, application commands need grants.
      {true, "unknown_app_cmd", "main", true, false},
      {true, "app_cmd", "vemla-game", true, false},
      // Without it, a local page may call any application command...
      {false, "unknown_app_cmd", "vemla-game", true, true},
      {false, "app_cmd", "vemla-game", true, true},
      // ...but not a platform command, and a remote page gains nothing.
      {false, "plugin:window|title", "vemla-game", true, false},
      {false, "unknown_app_cmd", "main", false, false},
  };
  for (const auto& c : cases) {
    ctx.has_app_manifest = c.has_app_manifest;
    auto address = c.local ? "app://localhost" : "https://app.example.org";
    auto result = check_call(ctx, c.key, c.label, c.label, address, c.local);
    EXPECT_EQ(result.has_value(), c.admitted) << c.key << " from " << c.label << " manifest=" << c.has_app_manifest;
    if (result) {
      EXPECT_TRUE(result->empty()) << c.key;
    }
  }
}

TEST(CallCheck, LocalCallerTest) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"app://localhost", true},
      {"app://localhost/", true},
      {"app://localhost/index.html?x#y", true},
      {"app://localhost:8080", true},
      {"APP://localhost", true},
      {"app://localhost.evil", false},
      {"app://other", false},
      {"app:localhost", false},
      {"https://localhost", false},
      {"ipc://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_caller(c.address), c.local) << c.address;
}

// More callers than the per-thread memory of parsed addresses keeps, calling
// in turn and in changing orders: every slot is reused, and no answer is ever
// that of another address.
TEST(CallCheck, CallersInTurnGetTheirOwnAnswers) {
  auto ctx = small_context();
  struct Case {
    const char* address;
    std::vector<int> grants;  // empty: refused
  };
  const Case cases[] = {
      {"https://app.example.org", {1, 2}}, {"https://other.example.org", {2}}, {"https://example.org", {}},
      {"https://a.example.org/x?y", {2}},  {"http://app.example.org", {}},     {"not a url", {}},
      {"https://b.example.org", {2}},
  };
  constexpr std::size_t n = std::size(cases);
  for (std::size_t step : {1u, 3u, 2u, 6u}) {
    for (std::size_t i = 0; i < n; ++i) {
      const Case& c = cases[(i * step) % n];
      auto parsed = parse_caller_address(c.address);
      auto fresh = parse_url(c.address);
      ASSERT_EQ(bool(parsed), bool(fresh)) << c.address;
      if (parsed) {
        EXPECT_EQ(parsed->serialize(), fresh->serialize()) << c.address;
      }
      for (auto result : {check_call(ctx, "app_cmd", "main", "main", c.address, false),
                          check_call(ctx, "app_cmd", "main", "main", parsed.get(), false)}) {
        if (c.grants.empty()) {
          EXPECT_FALSE(result) << c.address;
        } else {
          ASSERT_TRUE(result) << c.address;
          EXPECT_EQ(positions(ctx, "app_cmd", result), c.grants) << c.address;
        }
      }
    }
  }
}

TEST(CallCheck, AnswerTexts) {
  EXPECT_EQ(not_allowed_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(plugin_not_found_text("window"), "plugin window not found");
  EXPECT_EQ(command_not_found_text("rilo_devtools"), "Command rilo_devtools not found");
}

} // namespace
