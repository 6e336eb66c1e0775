// The call check against the shipped context: every key of the table and some
// names that are not keys, from every kind of window label and caller address.
// The expected decisions are written from the permission rules themselves: a
// key of the table, a window label "main", "vemla-battle-..." or "private-...",
// and a caller that is a local page or an https page on a sub-domain of the
// platform's domain on the default port.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "shell/call_check.hpp"

namespace {

const shell::AppContext& context() {
  static const shell::AppContext ctx = config::build_app_context(config::make_page_assets(), "");
  return ctx;
}

bool label_granted(std::string_view label) {
  return label == "main" || label.starts_with("vemla-battle-") || label.starts_with("private-");
}

struct Caller {
  const char* what;
  const char* address;
  bool local;
  std::vector<int> grants;  // which of the four grants admit it (0 Local, 1 app host, 2 named, 3 any sub-domain)
};

const Caller kCallers[] = {
    {"panel origin", "https://app.vemla.io", false, {1, 3}},
    {"panel page", "https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", false, {1, 3}},
    {"panel page, explicit default port", "https://app.vemla.io:443/app/plorvex", false, {1, 3}},
    {"named sub-domain", "https://www.vemla.io/x#y", false, {2, 3}},
    {"deep sub-domain", "https://a.b.games.vemla.io/play", false, {3}},
    {"bare domain", "https://vemla.io", false, {}},
    {"http on the app host", "http://app.vemla.io", false, {}},
    {"another port on the app host", "https://app.vemla.io:8443", false, {}},
    {"look-alike host", "https://evilvemla.io", false, {}},
    {"domain as a prefix", "https://app.vemla.io.example.com", false, {}},
    {"foreign host", "https://example.com", false, {}},
    {"not an address", "not a url", false, {}},
    {"asset root", "app://localhost", true, {0}},
    {"asset page", "app://localhost/index.html", true, {0}},
};

const char* const kLabels[] = {"main", "Main", "vemla-battle-", "vemla-battle-x", "private-", "private-x",
                               "vemla-game", ""};

const char* const kNotKeys[] = {
    "plugin:window|set_title", "plugin:webview|print", "plugin:app|app_show", "TTS_STOP", "tts_stop ",
    "vemla_open_windows", "plugin:window|", "plugin:|title", "", "vemla_open_window\n", "Vemla_open_window",
};

TEST(CallCheckMatrix, ShippedTable) {
  const auto& ctx = context();
  std::vector<std::string> keys;
  for (const auto& [key, list] : ctx.grants) keys.push_back(key);
  ASSERT_EQ(keys.size(), 112u);
  for (const char* key : kNotKeys) keys.push_back(key);

  int admitted = 0, refused = 0;
  for (const auto& key : keys) {
    auto entry = ctx.grants.find(key);
    bool is_key = entry != ctx.grants.end();
    for (const char* label : kLabels) {
      for (const auto& caller : kCallers) {
        auto result = shell::check_call(ctx, key, label, label, caller.address, caller.local);
        bool want = is_key && label_granted(label) && !caller.grants.empty();
        ASSERT_EQ(result.has_value(), want) << key << " / " << label << " / " << caller.what;
        if (!want) {
          EXPECT_EQ(result.error().message, "Command " + key + " not allowed by ACL");
          ++refused;
          continue;
        }
        std::vector<int> got;
        for (const auto* grant : *result) got.push_back(static_cast<int>(grant - entry->second.data()));
        EXPECT_EQ(got, caller.grants) << key << " / " << label << " / " << caller.what;
        ++admitted;
      }
    }
  }
  // 112 keys x 5 granted labels x 7 admitted callers.
  EXPECT_EQ(admitted, 112 * 5 * 7);
  EXPECT_EQ(refused, static_cast<int>(keys.size() * std::size(kLabels) * std::size(kCallers)) - admitted);
}

TEST(CallCheckMatrix, LocalCallersAreRecognised) {
  for (const auto& caller : kCallers) EXPECT_EQ(shell::is_local_caller(caller.address), caller.local) << caller.what;
}

} // namespace
