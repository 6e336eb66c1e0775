#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/env.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"

namespace {

// Sets the locale variables for one case and restores a clean slate afterwards.
class LocaleEnv {
public:
  explicit LocaleEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
    for (auto& [k, v] : vars)
      if (v) setenv(k.c_str(), v->c_str(), 1);
  }
  ~LocaleEnv() {
    for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
  }
};

const std::string kPersian(vemla::kPersianTitle);
const std::string kEnglish(vemla::kEnglishTitle);

TEST(StartAddress, OnlyHttpsOnThePanelHostReplacesThePanelAddressAsParsed) {
  const std::string panel(vemla::kPanelAddress);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"prog"}, panel},
      {{"prog", "https://app.vemla.io/app/other/x?y=1#z"}, "https://app.vemla.io/app/other/x?y=1#z"},
      {{"prog", "https://APP.vemla.io/deep"}, "https://app.vemla.io/deep"},
      {{"prog", "HTTPS://APP.VEMLA.IO/app/plorvex/x"}, "https://app.vemla.io/app/plorvex/x"},
      {{"prog", "  https://app.vemla.io/app/plorvex/x \t"}, "https://app.vemla.io/app/plorvex/x"},
      {{"prog", "\n https://app.vemla.io/app/plor\tvex/x\r\n"}, "https://app.vemla.io/app/plorvex/x"},
      {{"prog", "https://app.vemla.io:443/app/./plorvex/../plorvex"}, "https://app.vemla.io/app/plorvex"},
      {{"prog", "https://app.vemla.io/app/plorvex/x?q=\xff\xfe"},
       "https://app.vemla.io/app/plorvex/x?q=%EF%BF%BD%EF%BF%BD"},
      {{"prog", "https://app.vemla.io/app/pl\xc3orvex#\xe2\x82"},
       "https://app.vemla.io/app/pl%EF%BF%BDorvex#%EF%BF%BD"},
      {{"prog", "https://app.vemla.io"}, "https://app.vemla.io/"},
      {{"prog", "http://app.vemla.io/app/plorvex"}, panel},
      {{"prog", "HTTP://APP.VEMLA.IO/app/plorvex"}, panel},
      {{"prog", "  https://www.vemla.io/app/plorvex"}, panel},
      {{"prog", "https://app.vemla.io.evil.example/"}, panel},
      {{"prog", "https://app.vemla.io:8443/app/plorvex"}, "https://app.vemla.io:8443/app/plorvex"},
      {{"prog", "not a url"}, panel},
      {{"prog", ""}, panel},
      {{"prog", "--vemla-signout=1"}, panel},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::start_address_from_args(c.args), c.expected) << c.args.back();
}

TEST(WindowTitle, FollowsTheDesktopLanguage) {
  using V = std::map<std::string, std::optional<std::string>>;
  struct Case {
    V vars;
    const std::string& title;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fa:en"}}, kPersian},
      {{{"LANGUAGE", "fa"}}, kEnglish},
      {{{"LC_ALL", "C"}, {"LANGUAGE", "fa"}}, kEnglish},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fa"}}, kEnglish},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "fa"}}, kEnglish},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "::fa"}}, kPersian},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", " : \t:fa_IR"}}, kPersian},
      {{{"LC_ALL", "   "}, {"LC_MESSAGES", "fa_IR"}}, kPersian},
      {{{"LANG", "fa_IR.UTF-8"}}, kPersian},
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", "en"}}, kEnglish},
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", ":::"}}, kPersian},
      {{{"LANG", "de_DE.UTF-8"}}, kEnglish},
      {{{"LANG", "\xff\xfe"}, {"LANGUAGE", "fa"}}, kEnglish},  // invalid UTF-8 counts as absent
      {{}, kEnglish},
  };
  int i = 0;
  for (const auto& c : cases) {
    LocaleEnv env(c.vars);
    EXPECT_EQ(vemla::window_title_for_locale(), c.title) << "case " << i;
    ++i;
  }
}

TEST(BootLanguage, TakesTheFirstTwoLetterLocale) {
  using V = std::map<std::string, std::optional<std::string>>;
  struct Case {
    V vars;
    std::string lang;
  } cases[] = {
      {{{"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LANG", "C"}}, ""},
      {{{"LC_ALL", "EN-us"}, {"LANG", "fa_IR"}}, "en"},
      {{{"LC_ALL", "fas_IR"}, {"LANG", "de@euro"}}, "de"},
      {{{"LC_MESSAGES", ""}, {"LANG", "pt.UTF-8"}}, "pt"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    LocaleEnv env(c.vars);
    EXPECT_EQ(vemla::boot_language(), c.lang);
  }
}

TEST(InvokeKey, IsTwentyZ85Characters) {
  // The Z85 reference vector.
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(vemla::z85_encode(hello), "HelloWorld");
  auto a = vemla::draw_invoke_key();
  auto b = vemla::draw_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
  // The key travels in a header and a script literal: no quote, backslash or blank.
  EXPECT_EQ(a->find_first_of("\"\\' "), std::string::npos);
}

TEST(PermissionPolicy, AllowsOnlyTheStartHost) {
  struct Case {
    bool kind;
    std::string uri;
    bool allowed;
  } cases[] = {
      {true, "https://app.vemla.io/app/plorvex", true},
      {true, "http://app.vemla.io:8080/x", true},  // any scheme on the host
      {true, "https://www.vemla.io/", false},
      {true, "not a url", false},
      {true, "", false},
      {false, "https://app.vemla.io/", false},  // other request kinds are always refused
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::permission_allowed(c.kind, c.uri, "app.vemla.io"), c.allowed) << c.uri;
}

TEST(Text, TrimsUnicodeSpace) {
  EXPECT_EQ(vemla::trim_unicode_space("\xE2\x80\x83 fa \xC2\xA0"), "fa");
  EXPECT_EQ(vemla::trim_unicode_space(" \t\n"), "");
  EXPECT_FALSE(vemla::is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(vemla::is_valid_utf8("ویملا"));
}

} // namespace
