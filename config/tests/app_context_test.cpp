// The application context as built: the record, the icon and the permission sets.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "config/semver.hpp"

namespace {

// Compares the built context and the version parser with values written out by hand. The tests
// that only read the context share one constant instance, built on first use; the test that
// changes a name builds its own. The permission set tests read the manifests of the shared
// instance, while the version tests call the parser directly and need no context.
const shell::AppContext& context() {
  static const shell::AppContext ctx = config::build_app_context(config::make_page_assets(), "/* page api */");
  return ctx;
}

TEST(AppContext, ConfigurationRecord) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.settings.product_name, "Vemla-plorvex");
  EXPECT_EQ(ctx.product.name, "Vemla-plorvex");
  EXPECT_EQ(ctx.product.package_name, "vemla_plorvex");
  EXPECT_EQ(ctx.product.authors, "Vemla");
  // The three escaped bytes are the UTF-8 form of a dash. The space after them ends the last
  // escape, which would otherwise take in any hex digits that follow.
  EXPECT_EQ(ctx.product.description, "Vemla desktop standalone \xE2\x80\x94 plorvex");
  EXPECT_EQ(ctx.settings.version, "1.0.0");
  EXPECT_EQ(ctx.product.version.major, 1u);
  EXPECT_EQ(ctx.product.version.minor, 0u);
  EXPECT_EQ(ctx.product.version.patch, 0u);
  EXPECT_TRUE(ctx.product.version.pre_release.empty());
  EXPECT_TRUE(ctx.product.version.build.empty());
  EXPECT_EQ(ctx.settings.identifier, "io.vemla.desktop.plorvex");
  EXPECT_EQ(ctx.settings.frontend_dist, "../dist-stub");
  EXPECT_TRUE(ctx.settings.with_global_api);
  EXPECT_TRUE(ctx.settings.windows.empty());
  EXPECT_FALSE(ctx.settings.security_csp);
  EXPECT_TRUE(ctx.settings.plugins.empty());

  const std::vector<std::string> icons = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
  // The sizes must agree before the loop, which indexes both lists with one counter.
  ASSERT_EQ(ctx.settings.bundle.icons.size(), icons.size());
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // Only the start and the end of each path are pinned, so the directories in between may differ
    // from one build to another.
    EXPECT_TRUE(ctx.settings.bundle.icons[i].starts_with("/")) << ctx.settings.bundle.icons[i];
    EXPECT_TRUE(ctx.settings.bundle.icons[i].ends_with("/desktop-icons/" + icons[i])) << ctx.settings.bundle.icons[i];
  }

  ASSERT_EQ(ctx.global_api_scripts.size(), 1u);
  EXPECT_EQ(ctx.global_api_scripts[0], "/* page api */");
  EXPECT_TRUE(ctx.denied_grants.empty());
  EXPECT_TRUE(ctx.scopes.empty());
  EXPECT_TRUE(ctx.has_app_manifest);
  // A null asset pointer has to stop the test here, since the next line goes through it.
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->lookup("/index.html"));
}

// The product information's name is a copy of its own, not a view of the
// settings' name: the context is moved into the shell, and either may change.
TEST(AppContext, ProductNameIsItsOwnCopy) {
  // The shared context is constant, so this test needs a context that it may change.
  auto ctx = config::build_app_context(config::make_page_assets(), "");
  ctx.settings.product_name.assign("changed");
  EXPECT_EQ(ctx.product.name, "Vemla-plorvex");
}

TEST(AppContext, DefaultWindowIcon) {
  const auto& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes make 4096. The index arithmetic below relies on this size, hence the
  // assertion that stops the test.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Alpha is the last of a pixel's four bytes. For (16, 16) the index is (16 * 32 + 16) * 4 + 3 =
  // 2115.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  int opaque = 0;
  // Counts the fully opaque pixels among all 1024. Together with the transparent corners this
  // catches an image that is blank or has its channels in another order, without pinning the exact
  // drawing.
  for (int i = 0; i < 1024; ++i) opaque += icon.rgba[i * 4 + 3] == 255;
  EXPECT_GT(opaque, 500);
}

TEST(SemanticVersion, Parsing) {
  struct Good {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The rows cover the less obvious accepted forms: a dash inside a pre-release, leading zeros in
  // build metadata, and the largest 64-bit number.
  const Good good[] = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.12.345", 0, 12, 345, "", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.2.3+build.5", 1, 2, 3, "", "build.5"},
      {"1.2.3-rc-1+007", 1, 2, 3, "rc-1", "007"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& g : good) {
    auto v = config::parse_semantic_version(g.text);
    ASSERT_TRUE(v) << g.text << ": " << v.error();
    EXPECT_EQ(v->major, g.major) << g.text;
    EXPECT_EQ(v->minor, g.minor) << g.text;
    EXPECT_EQ(v->patch, g.patch) << g.text;
    EXPECT_EQ(v->pre_release, g.pre) << g.text;
    EXPECT_EQ(v->build, g.build) << g.text;
  }
  // Surrounding spaces are refused, not trimmed. "-1.0.0" fails because its dash leaves an empty
  // core, and the last text is one above the largest 64-bit number.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1..0", "-1.0.0", "1.0.0-", "1.0.0+",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0"}) {
    auto v = config::parse_semantic_version(bad);
    EXPECT_FALSE(v) << "\"" << bad << "\" parsed";
    // The expectation above does not stop the test, and an error may be read only if the parse
    // failed.
    if (!v) {
      EXPECT_NE(v.error().find("version"), std::string::npos);
    }
  }
  // Input that is not ASCII is quoted with escapes, and a character is named
  // whole: every error text is valid UTF-8.
  struct Bad {
    std::string text, error;
  };
  // Valid multi-byte characters appear as they are, while a stray byte such as E9 appears as an
  // escape. In the row with the explicit length, 9 counts six characters of "1.0.0-" plus a quote,
  // a backslash and a newline; only the quote is named, as the first character refused.
  const Bad messages[] = {
      {"1.0.0-\xC3\xA9", "version \"1.0.0-\xC3\xA9\": pre-release holds \"\xC3\xA9\""},
      {"1.0.0-a+\xF0\x9F\x98\x80", "version \"1.0.0-a+\xF0\x9F\x98\x80\": build metadata holds \"\xF0\x9F\x98\x80\""},
      {"1.0.0-\xE9", "version \"1.0.0-\\xe9\": pre-release holds \"\\xe9\""},
      {"1.\xFF.0", "version \"1.\\xff.0\": minor is not a decimal number"},
      {std::string("1.0.0-\"\\\n", 9), "version \"1.0.0-\\\"\\\\\\x0a\": pre-release holds \"\\\"\""},
      {"1.0.0-01", "version \"1.0.0-01\": pre-release identifier \"01\" has a leading zero"},
  };
  for (const auto& m : messages) {
    auto v = config::parse_semantic_version(m.text);
    ASSERT_FALSE(v) << m.text;
    EXPECT_EQ(v.error(), m.error);
  }
}

TEST(PermissionSets, ApplicationSet) {
  const auto& sets = context().manifests;
  ASSERT_TRUE(sets.contains("__app-acl__"));
  const auto& app = sets.find("__app-acl__")->second;
  // Each command gives one allow- and one deny- entry, so 40 entries stand for 20 commands.
  EXPECT_EQ(app.entries.size(), 40u);
  EXPECT_FALSE(app.default_group);
  EXPECT_TRUE(app.named_groups.empty());
  EXPECT_FALSE(app.global_scope);
  // The identifier has dashes where the command has underscores, but the command lists inside the
  // entry keep the original spelling, since that is what a grant key is made from.
  for (auto command : config::app_commands()) {
    std::string dashed(command);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    auto allow = app.entries.find("allow-" + dashed);
    auto deny = app.entries.find("deny-" + dashed);
    ASSERT_NE(allow, app.entries.end()) << command;
    ASSERT_NE(deny, app.entries.end()) << command;
    EXPECT_EQ(allow->second.identifier, allow->first);
    EXPECT_EQ(allow->second.commands_allow, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow->second.commands_deny.empty());
    EXPECT_TRUE(deny->second.commands_allow.empty());
    EXPECT_EQ(deny->second.commands_deny, std::vector<std::string>{std::string(command)});
    // A command without underscores has the same identifier in both spellings, so the absence
    // check would fail for it.
    if (dashed != command) {
      EXPECT_FALSE(app.entries.contains("allow-" + std::string(command))) << command;
    }
  }
  EXPECT_EQ(app.entries.find("allow-vemla-signin-forget-here")->second.commands_allow,
            std::vector<std::string>{"vemla_signin_forget_here"});
}

TEST(PermissionSets, PlatformSetsHaveTheirSizesAndForm) {
  const auto& sets = context().manifests;
  struct Size {
    const char* key;
    std::size_t commands, defaults;
  };
  // The second number counts commands, not entries. "core" has no commands of its own, only a
  // default group of nine members.
  const Size sizes[] = {
      {"core", 0, 9},       {"core:app", 15, 8},  {"core:event", 4, 4},      {"core:image", 5, 5},
      {"core:menu", 22, 22}, {"core:path", 8, 8},  {"core:resources", 1, 1}, {"core:tray", 12, 12},
      {"core:webview", 18, 4}, {"core:window", 78, 28},
  };
  // The ten sets in the table and the application's own set.
  EXPECT_EQ(sets.size(), 11u);
  std::size_t entries = 0, members = 0;
  for (const auto& size : sizes) {
    ASSERT_TRUE(sets.contains(size.key)) << size.key;
    const auto& set = sets.find(size.key)->second;
    EXPECT_EQ(set.entries.size(), 2 * size.commands) << size.key;
    ASSERT_TRUE(set.default_group) << size.key;
    EXPECT_EQ(set.default_group->identifier, "default");
    EXPECT_EQ(set.default_group->description, "");
    EXPECT_EQ(set.default_group->members.size(), size.defaults) << size.key;
    EXPECT_TRUE(set.named_groups.empty());
    EXPECT_FALSE(set.global_scope);
    for (const auto& [id, entry] : set.entries) {
      EXPECT_EQ(entry.identifier, id);
      // Exactly one command in one of the two lists, so the prefix check below can tell the kind
      // of entry from whether the allow list is empty.
      EXPECT_EQ(entry.commands_allow.size() + entry.commands_deny.size(), 1u) << id;
      EXPECT_TRUE(id.starts_with(entry.commands_allow.empty() ? "deny-" : "allow-")) << id;
    }
    // Every plugin default names an allow- entry of its own set.
    if (std::string_view(size.key) != "core")
      for (const auto& member : set.default_group->members) {
        EXPECT_TRUE(member.starts_with("allow-")) << size.key << " " << member;
        EXPECT_TRUE(set.entries.contains(member)) << size.key << " " << member;
      }
    entries += set.entries.size();
    members += set.default_group->members.size();
  }
  // The command counts add up to 163, and twice that is 326. The default counts add up to 101, of
  // which 9 belong to "core".
  EXPECT_EQ(entries, 326u);
  EXPECT_EQ(members, 101u);

  // Members keep the order of their source table, which the checks on first and last places rely
  // on. The members of "core" name the default groups of other sets, so they carry a set key
  // instead of an allow- prefix.
  const auto& core = sets.find("core")->second.default_group->members;
  EXPECT_EQ(core.front(), "core:path:default");
  EXPECT_EQ(core.back(), "core:tray:default");
  const auto& window = sets.find("core:window")->second;
  EXPECT_TRUE(window.entries.contains("allow-set-visible-on-all-workspaces"));
  EXPECT_FALSE(window.entries.contains("allow-set_visible_on_all_workspaces"));
  EXPECT_EQ(window.default_group->members.front(), "allow-get-all-windows");
  EXPECT_EQ(window.default_group->members.back(), "allow-internal-toggle-maximize");
  const auto& app = sets.find("core:app")->second;
  EXPECT_EQ(app.default_group->members[2], "allow-toolkit-version");
}

} // namespace
