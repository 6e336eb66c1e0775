#include "shared_signin/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace shared_signin;

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(NextPath, ReducesAnyAddressToOneLocalPath) {
  const TextCase cases[] = {
      {"https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", "/app/plorvex?standalone=1&sv=1.0.0.13"},
      {"https://app.vemla.io", "/"},
      {"https://app.vemla.io?x=1", "/?x=1"},
      {"https://app.vemla.io#top", "/#top"},
      // A path that starts "//" would name another host; only one "/" stays.
      {"https://app.vemla.io//evil.example/steal?x=1", "/evil.example/steal?x=1"},
      {"https://app.vemla.io////evil.example", "/evil.example"},
      {"a/b", "/b"},
      {"", "/"},
      {"///", "/"},
      {"/", "/"},
      {"  \t https://app.vemla.io/x \n", "/x"},
      // Only the first "://" is the scheme separator.
      {"https://app.vemla.io/r?u=https://other.example/", "/r?u=https://other.example/"},
      {"app.vemla.io?q", "/?q"},
      {"#frag/x", "/#frag/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_path(c.input), c.expected) << "input: \"" << c.input << '"';
}

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesEveryOtherByte) {
  const TextCase cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"~._-", "~._-"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {"?&=#%+", "%3F%26%3D%23%25%2B"},
      {"\xd9\xbe", "%D9%BE"},  // one two-byte character, two triplets
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.input), c.expected) << "input: \"" << c.input << '"';
}

TEST(SessionHandoffUrl, EncodesTicketAndNextOnThePlatformOrigin) {
  EXPECT_EQ(session_handoff_url("t/k+1 x", "/app/plorvex?standalone=1&sv=1.0.0.13"),
            "https://app.vemla.io/api/sso/session?ticket=t%2Fk%2B1%20x"
            "&next=%2Fapp%2Fplorvex%3Fstandalone%3D1%26sv%3D1.0.0.13");
}

TEST(IsPersianLocale, LanguagePartDecides) {
  const struct {
    std::string_view tag;
    bool persian;
  } cases[] = {
      {"fa_IR.UTF-8", true}, {"FA", true},    {"pes", true},  {"prs-AF", true}, {"fas", true},
      {"per@x", true},       {" fa.UTF-8 ", true},            {"far", false},   {"f", false},
      {"_fa", false},        {"", false},     {"   ", false}, {"en_US.UTF-8", false},
      {"de", false},         {"fa\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_persian_locale(c.tag), c.persian) << "tag: \"" << c.tag << '"';
}

}  // namespace
