/*
 * Table-driven checks of three window helpers: the label for a further window, the size clamp and
 * the address test. Each test loops over rows of input and expected result, and streams the input
 * on a mismatch so the failing row can be identified. Results are compared exactly, so changing a
 * default, a limit or the permitted characters means changing rows here too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "main/settings.hpp"
#include "main/window_commands.hpp"

namespace {

// Unwanted characters are dropped, not replaced: "a b/c" becomes "abc". The fallback label applies
// whenever nothing survives, as with "!!!", not just when the input is absent. Non-ASCII letters
// and digits are dropped too, and the explicit length 3 keeps the embedded NUL in the input.
TEST(FurtherWindowLabel, KeepsOnlyLabelCharactersUpTo48) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "vemla-game"},
      {"", "vemla-game"},
      {"!!!", "vemla-game"},
      {"a b/c", "abc"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"!" + std::string(50, 'y'), std::string(48, 'y')},  // 48 kept, not 48 read
      {"vemla-battle-1", "vemla-battle-1"},
      {"private-Tab_9", "private-Tab_9"},
      {"main", "main"},
      {"vemla-battle-*", "vemla-battle-"},
      {"../../main\n", "main"},
      {"بازی-۱", "-"},
      {std::string("a\0b", 3), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::further_window_label(c.in), c.out) << c.in.value_or("(none)");
}

TEST(WindowSize, DefaultsAndClamps) {
  struct Case {
    std::optional<double> in;
    vemla::SizeRule rule;
    double out;
  } cases[] = {
      {std::nullopt, vemla::kCtlWidth, 1280}, {std::nullopt, vemla::kCtlHeight, 800},
      {100, vemla::kCtlWidth, 320},           {9000, vemla::kCtlWidth, 7680},
      {100, vemla::kCtlHeight, 240},          {5000, vemla::kCtlHeight, 4320},
      {640.5, vemla::kCtlWidth, 640.5},       {-1e308, vemla::kCtlWidth, 320},
      {std::nullopt, vemla::kOpenWidth, 1280}, {std::nullopt, vemla::kOpenHeight, 800},
      {320, vemla::kOpenWidth, 480},          {240, vemla::kOpenHeight, 360},
      {1e308, vemla::kOpenWidth, 7680},       {4320, vemla::kOpenHeight, 4320},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::clamp_size(c.in, c.rule), c.out) << c.in.value_or(-1);
}

TEST(WindowAddress, HttpsOnThePanelHostOnly) {
  auto panel = shell::parse_url(vemla::kPanelAddress);
  ASSERT_TRUE(panel);
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://app.vemla.io/app/plorvex", true},
      {"https://app.vemla.io:8443/anything?x#y", true},
      {"https://APP.Vemla.IO/", true},
      {"https://user:pw@app.vemla.io/", true},
      {"http://app.vemla.io/app/plorvex", false},
      {"wss://app.vemla.io/", false},
      {"https://www.vemla.io/", false},
      {"https://vemla.io/", false},
      {"https://app.vemla.io.evil.com/", false},
      {"https://app.vemla.io@evil.com/", false},
      {"https://evil.com/?u=https://app.vemla.io/", false},
      {"https://app.vemla.io./", false},
  };
  for (const auto& c : cases) {
    auto url = shell::parse_url(c.url);
    // Refused addresses must still parse, so that a false result comes from the address check and
    // not from a parse failure.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(vemla::is_platform_window_address(*panel, *url), c.accepted) << c.url;
  }
}

} // namespace
