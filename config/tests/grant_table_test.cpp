// The shipped grant table against the capability worked out from the permission
// sets, and the shape of every grant.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/permissions.hpp"

namespace {

// Checks the grant table of the built context from two sides: its keys must equal those that
// resolving the declared capability gives, and its grants must have the form the capability
// implies. The later tests leave the shipped table and pass altered capabilities or permission
// sets to the grant list builder and the resolver, to reach origin forms and broken references
// that the declared capability does not contain. The context is built once and shared as a
// constant, so tests that need changes work on copies.
const shell::AppContext& context() {
  static const shell::AppContext ctx = config::build_app_context(config::make_page_assets(), "");
  return ctx;
}

// Keeps the table's own order, so comparing two results checks both the keys and their order, but
// says nothing about the grants behind them.
std::vector<std::string> keys_of(const shell::CommandGrantTable& table) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : table) keys.push_back(key);
  return keys;
}

TEST(GrantTable, ResolvingTheCapabilityGivesTheShippedTable) {
  const auto& ctx = context();
  auto resolved = config::resolve_capability(config::app_capability(), ctx.manifests);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(keys_of(resolved->grants), keys_of(ctx.grants));
  EXPECT_TRUE(resolved->denied.empty());
  EXPECT_EQ(ctx.grants.size(), 112u);

  std::size_t app = 0, platform = 0;
  // The parentheses choose one of the two counters, which is then incremented. Commands of "core:"
  // sets resolve to keys with the "plugin:" prefix, while the application's commands stay bare.
  for (const auto& key : keys_of(ctx.grants)) (key.starts_with("plugin:") ? platform : app)++;
  EXPECT_EQ(app, 20u);
  // The platform sets' default groups name 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92 commands.
  EXPECT_EQ(platform, 92u);
}

TEST(GrantTable, CapabilityAsDeclared) {
  auto capability = config::app_capability();
  EXPECT_EQ(capability.windows, (std::vector<std::string>{"main", "vemla-battle-*", "private-*"}));
  EXPECT_TRUE(capability.webviews.empty());
  EXPECT_TRUE(capability.local);
  EXPECT_EQ(capability.remote_origins,
            (std::vector<std::string>{"https://app.vemla.io", "https://www.vemla.io", "https://*.vemla.io"}));
  // Twenty application permissions and the one platform group, which must come last for the loop
  // below to leave it out.
  ASSERT_EQ(capability.permissions.size(), 21u);
  EXPECT_EQ(capability.permissions.back(), "core:default");
  for (std::size_t i = 0; i + 1 < capability.permissions.size(); ++i)
    EXPECT_TRUE(capability.permissions[i].starts_with("allow-")) << capability.permissions[i];
}

// Every key carries the same four grants: Local, then the app host, the named
// sub-domain and any sub-domain, each with its own three compiled label globs.
TEST(GrantTable, EveryKeyHasTheFourGrants) {
  const std::vector<std::string> origins = {"https://app.vemla.io", "https://www.vemla.io", "https://*.vemla.io"};
  const std::vector<std::string> labels = {"main", "vemla-battle-*", "private-*"};
  std::size_t globs = 0, patterns = 0;
  for (const auto& [key, list] : context().grants) {
    ASSERT_EQ(list.size(), 4u) << key;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& grant = list[i];
      // The Local grant is pushed before the remote ones, so grant i belongs to origin i - 1.
      if (i == 0) {
        EXPECT_EQ(grant.caller.kind, shell::CallerContext::Kind::Local) << key;
        EXPECT_FALSE(grant.caller.pattern) << key;
      } else {
        EXPECT_EQ(grant.caller.kind, shell::CallerContext::Kind::Remote) << key;
        EXPECT_EQ(grant.caller.pattern_text, origins[i - 1]) << key;
        ASSERT_TRUE(grant.caller.pattern) << key;
        ++patterns;
      }
      // Stops the test on a wrong size, because the loop below indexes both lists.
      ASSERT_EQ(grant.window_patterns.size(), labels.size()) << key;
      for (std::size_t j = 0; j < labels.size(); ++j) EXPECT_EQ(grant.window_patterns[j].text(), labels[j]);
      EXPECT_TRUE(grant.webview_patterns.empty()) << key;
      EXPECT_FALSE(grant.scope_id) << key;
      globs += grant.window_patterns.size();
    }
  }
  // 112 keys x 4 grants x 3 labels make 1344 globs, and 112 keys x 3 remote grants make 336
  // patterns.
  EXPECT_EQ(globs, 1344u);
  EXPECT_EQ(patterns, 336u);
}

TEST(GrantTable, WhichPlatformCommandsAreKeys) {
  const auto& grants = context().grants;
  for (const char* key : {"plugin:webview|internal_toggle_devtools", "plugin:app|toolkit_version",
                          "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
                          "plugin:window|internal_toggle_maximize", "plugin:window|title", "rilo_devtools",
                          "vemla_window_ctl"})
    EXPECT_TRUE(grants.contains(key)) << key;
  // Besides commands outside the default groups, these are near misses: a missing "plugin:"
  // prefix, a different letter case, and permission names where a command key is expected.
  for (const char* key : {"plugin:window|set_title", "plugin:window|close", "plugin:webview|create_webview_window",
                          "plugin:webview|print", "plugin:webview|clear_all_browsing_data", "plugin:app|app_show",
                          "plugin:app|set_dock_visibility", "window|title", "plugin:window|Title", "core:default",
                          "allow-tts-speak"})
    EXPECT_FALSE(grants.contains(key)) << key;
  for (const auto& [key, list] : grants)
    EXPECT_FALSE(key.starts_with("plugin:window|set_")) << key;
}

// An origin that names a path of "/" or an empty query or fragment still admits
// every page of its host: the table's compilation widens them, where the URL
// Pattern rules alone would admit the root page only. Other paths and queries
// stay as written.
TEST(GrantTable, OriginPatternsWidenAnEmptyPathQueryAndFragment) {
  shell::AppCapability capability = config::app_capability();
  // Each origin tests one rule: a root path, an empty query and fragment, a written path, a
  // written query, and a fragment that itself begins with "#". The backslash keeps that second "#"
  // literal.
  capability.remote_origins = {"https://app.vemla.io/", "https://www.vemla.io/?#", "https://*.vemla.io/app/*",
                               "https://app.vemla.io/?x=1", "https://app.vemla.io/#\\#top"};
  auto list = config::make_grant_list(capability);
  ASSERT_TRUE(list) << list.error().message;
  // One Local grant and five remote ones.
  ASSERT_EQ(list->size(), 6u);
  struct Case {
    const char* address;
    bool app_root, www_empty, app_path, query, fragment;  // one per origin above
  };
  // The query origin still has its "/" widened, so "/other?x=1#f" matches it and "/?x=2" does not.
  // The bare domain fails the wildcard origin, which needs a label before the dot.
  const Case cases[] = {
      {"https://app.vemla.io/", true, false, false, false, false},
      {"https://app.vemla.io", true, false, false, false, false},
      {"https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", true, false, true, false, false},
      {"https://app.vemla.io/app/plorvex#top", true, false, true, false, false},
      {"https://app.vemla.io/?x=1", true, false, false, true, false},
      {"https://app.vemla.io/other?x=1#f", true, false, false, true, false},
      {"https://app.vemla.io/?x=2", true, false, false, false, false},
      {"https://app.vemla.io/a?b##top", true, false, false, false, true},
      {"https://www.vemla.io/", false, true, false, false, false},
      {"https://www.vemla.io/deep/page?q=1#frag", false, true, false, false, false},
      {"https://www.vemla.io/app/", false, true, true, false, false},
      {"https://deep.sub.vemla.io/app/x?y", false, false, true, false, false},
      {"https://deep.sub.vemla.io/other", false, false, false, false, false},
      {"http://app.vemla.io/app/plorvex", false, false, false, false, false},
      {"https://vemla.io/app/x", false, false, false, false, false},
      {"https://app.vemla.io.evil.example/", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const bool expected[] = {c.app_root, c.www_empty, c.app_path, c.query, c.fragment};
    for (std::size_t i = 0; i < 5; ++i) {
      // Skips the Local grant at index 0, which has no pattern.
      const auto& caller = (*list)[i + 1].caller;
      ASSERT_TRUE(caller.pattern);
      EXPECT_EQ(caller.pattern->test(c.address), expected[i]) << caller.pattern_text << " against " << c.address;
    }
  }
  // The texts stay as written.
  EXPECT_EQ((*list)[2].caller.pattern_text, "https://www.vemla.io/?#");
}

TEST(GrantTable, ResolverRefusesBrokenReferences) {
  shell::PermissionManifests sets = config::build_permission_sets();
  shell::PermissionManifest loop;
  // The group's only member is the group itself. The resolver marks "loop:default" as open,
  // follows the member, finds the mark and reports the cycle instead of recursing without end.
  loop.default_group = shell::PermissionGroup{"default", "", {"loop:default"}};
  sets.emplace("loop", loop);

  struct Case {
    const char* permission;
    const char* error;
  };
  // A reference splits at its last colon, so "core:nothing:default" looks for the set
  // "core:nothing". A bare name is looked up in the application's set, where the identifier is
  // spelled with dashes, so the underscore in "allow-tts_speak" makes it unknown.
  const Case cases[] = {
      {"core:nothing:default", "no permission set \"core:nothing\""},
      {"allow-tts_speak", "no permission \"__app-acl__:allow-tts_speak\""},
      {"core:window:allow-no-such-command", "no permission \"core:window:allow-no-such-command\""},
      {"loop:default", "permission group \"loop:default\" contains itself"},
  };
  for (const auto& c : cases) {
    // Only the permissions are replaced, so the error can come from nothing but the reference
    // under test.
    shell::AppCapability capability = config::app_capability();
    capability.permissions = {c.permission};
    auto resolved = config::resolve_capability(capability, sets);
    ASSERT_FALSE(resolved) << c.permission;
    EXPECT_EQ(resolved.error(), c.error);
  }

  // A deny- permission lands in the denied table, with the same grants.
  shell::AppCapability capability = config::app_capability();
  // The bare name yields the key "tts_speak". The other loses "core:" from its set key and yields
  // "plugin:window|set_title", which sorts first.
  capability.permissions = {"deny-tts-speak", "core:window:deny-set-title"};
  auto resolved = config::resolve_capability(capability, sets);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->grants.empty());
  EXPECT_EQ(keys_of(resolved->denied), (std::vector<std::string>{"plugin:window|set_title", "tts_speak"}));
}

} // namespace
