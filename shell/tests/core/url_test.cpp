// The URL parser against the web-platform conformance data (read from the
// shared folder at test time) and a few cases of our own.
#include "shell/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using nlohmann::json;
using shell::Url;

std::filesystem::path resources_dir() {
  std::filesystem::path shared;
  if (const char* env = std::getenv("VEMLA_SHARED_DIR"); env && *env)
    shared = env;
  else  // shell/tests/core/url_test.cpp -> the source root's sibling "shared"
    shared = std::filesystem::path(__FILE__).parent_path() / "../../../../shared";
  return shared / "conformance/wpt/url/resources";
}

json load(const char* name) {
  std::filesystem::path file = resources_dir() / name;
  std::ifstream in(file);
  if (!in) {
    ADD_FAILURE() << "cannot open " << file;
    return json::array();
  }
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    ADD_FAILURE() << file << ": " << e.what();
    return json::array();
  }
}

// Cases whose expected answer depends on Unicode data that libidn2 2.3.x does
// not have (UTS 46 revisions after its tables, and symbols that IDNA 2008
// disallows but UTS 46 keeps valid). Keyed by the case's number: its position
// among the file's test objects, counted from 1. They are asserted to fail,
// so a library that learns them shows up here.
const std::map<int, const char*> kUrlTestDataKnown = {
    {497, "U+2603 SNOWMAN: UTS 46 valid (NV8), IDNA 2008 and so libidn2 disallow it"},
    {498, "U+2603 SNOWMAN: UTS 46 valid (NV8), IDNA 2008 and so libidn2 disallow it"},
};

const std::map<int, const char*> kToAsciiKnown = {
    {2, "U+2020 DAGGER: UTS 46 valid (NV8), libidn2 disallows it"},
    {5, "U+2020 DAGGER: UTS 46 valid (NV8), libidn2 disallows it"},
    {30, "U+2020 DAGGER: UTS 46 valid (NV8), libidn2 disallows it"},
    {54, "U+2027 HYPHENATION POINT: UTS 46 valid (NV8), libidn2 disallows it"},
    {60, "U+180E MONGOLIAN VOWEL SEPARATOR: ignored since UTS 46 15.1, disallowed in libidn2's tables"},
    {68, "U+206B ACTIVATE SYMMETRIC SWAPPING: ignored since UTS 46 15.1, disallowed in libidn2's tables"},
    {73, "U+2665 BLACK HEART SUIT: UTS 46 valid (NV8), libidn2 disallows it"},
    {75, "U+04C0 CYRILLIC LETTER PALOCHKA: mapped since UTS 46 15.1, disallowed in libidn2's tables"},
    {76, "U+2F868 CJK COMPATIBILITY IDEOGRAPH: mapped since UTS 46 15.1, disallowed in libidn2's tables"},
    {77, "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: mapped since UTS 46 15.1, disallowed in libidn2's tables"},
};

struct Tally {
  int total = 0, passed = 0, known = 0;
};

void check_known(const char* file, int number, bool ok, const std::map<int, const char*>& known, Tally& tally,
                 const std::string& detail) {
  ++tally.total;
  auto it = known.find(number);
  if (it != known.end()) {
    ++tally.known;
    EXPECT_FALSE(ok) << file << " case " << number << " now passes (" << it->second
                     << "); take it off the known list";
  } else {
    EXPECT_TRUE(ok) << file << " case " << number << ": " << detail;
  }
  if (ok) ++tally.passed;
}

std::string describe(const Url& u) {
  return "href=" + u.serialize() + " host=" + u.host_port() + " pathname=" + u.pathname() +
         " search=" + u.search() + " hash=" + u.hash() + " origin=" + u.origin();
}

TEST(UrlConformance, UrlTestData) {
  json cases = load("urltestdata.json");
  Tally tally;
  int number = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    ++number;
    std::string input = c.at("input").get<std::string>();
    std::expected<Url, shell::UrlError> base;
    const Url* base_ptr = nullptr;
    if (!c.at("base").is_null()) {
      base = shell::parse_url(c.at("base").get<std::string>());
      if (base) base_ptr = &*base;
    }
    bool ok;
    std::string detail;
    if (!c.at("base").is_null() && !base) {
      ok = c.value("failure", false);
      detail = "base failed to parse";
    } else {
      auto url = shell::parse_url(input, base_ptr);
      if (c.value("failure", false)) {
        ok = !url;
        detail = url ? "parsed as " + describe(*url) + ", expected failure" : "";
      } else if (!url) {
        ok = false;
        detail = "failed to parse " + c.dump();
      } else {
        ok = url->serialize() == c.at("href") && url->protocol() == c.at("protocol") &&
             url->username == c.at("username") && url->password == c.at("password") &&
             url->host_port() == c.at("host") && url->hostname() == c.at("hostname") &&
             url->port_text() == c.at("port") && url->pathname() == c.at("pathname") &&
             url->search() == c.at("search") && url->hash() == c.at("hash") &&
             (!c.contains("origin") || url->origin() == c.at("origin"));
        // The standard promises that a serialisation parses back to itself.
        auto again = shell::parse_url(url->serialize());
        ok = ok && again && again->serialize() == url->serialize();
        detail = "got " + describe(*url) + "\n expected " + c.dump();
      }
    }
    check_known("urltestdata", number, ok, kUrlTestDataKnown, tally, detail);
  }
  std::printf("urltestdata: %d/%d passed (%d known failures)\n", tally.passed, tally.total, tally.known);
  EXPECT_EQ(tally.total, 891);
}

TEST(UrlConformance, ToAscii) {
  json cases = load("toascii.json");
  Tally tally;
  int number = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    ++number;
    std::string input = c.at("input").get<std::string>();
    const json& output = c.at("output");
    auto url = shell::parse_url("https://" + input + "/x");
    bool ok = output.is_null() ? !url
                               : url && url->host_port() == output && url->hostname() == output && url->pathname() == "/x";
    // The same through the host setter, which keeps the old host on failure.
    auto target = shell::parse_url("https://x/x");
    shell::url_set_host(*target, input);
    ok = ok && target->host_port() == (output.is_null() ? std::string("x") : output.get<std::string>());
    std::string detail = "input " + c.dump() + " got " + (url ? describe(*url) : std::string("failure")) +
                         ", setter " + target->host_port();
    check_known("toascii", number, ok, kToAsciiKnown, tally, detail);
  }
  std::printf("toascii: %d/%d passed (%d known failures)\n", tally.passed, tally.total, tally.known);
  EXPECT_EQ(tally.total, 87);
}

TEST(UrlConformance, Setters) {
  json all = load("setters_tests.json");
  using Setter = void (*)(Url&, std::string_view);
  const std::map<std::string, Setter> setters = {
      {"protocol", shell::url_set_protocol}, {"username", shell::url_set_username},
      {"password", shell::url_set_password}, {"host", shell::url_set_host},
      {"hostname", shell::url_set_hostname}, {"port", shell::url_set_port},
      {"pathname", shell::url_set_pathname}, {"search", shell::url_set_search},
      {"hash", shell::url_set_hash},
  };
  auto getter = [](const Url& u, const std::string& name) -> std::string {
    if (name == "href") return u.serialize();
    if (name == "protocol") return u.protocol();
    if (name == "username") return u.username;
    if (name == "password") return u.password;
    if (name == "host") return u.host_port();
    if (name == "hostname") return u.hostname();
    if (name == "port") return u.port_text();
    if (name == "pathname") return u.pathname();
    if (name == "search") return u.search();
    if (name == "hash") return u.hash();
    return "?";
  };
  int total = 0, passed = 0;
  for (const auto& [name, setter] : setters) {
    if (!all.contains(name)) continue;
    for (const json& c : all.at(name)) {
      ++total;
      auto url = shell::parse_url(c.at("href").get<std::string>());
      ASSERT_TRUE(url) << c.dump();
      setter(*url, c.at("new_value").get<std::string>());
      bool ok = true;
      for (const auto& [key, value] : c.at("expected").items()) {
        if (getter(*url, key) != value) {
          ok = false;
          ADD_FAILURE() << name << " setter: " << c.dump() << "\n " << key << " is " << getter(*url, key);
        }
      }
      if (ok) ++passed;
    }
  }
  std::printf("setters_tests: %d/%d passed\n", passed, total);
}

TEST(Url, HostsOfAppAddresses) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: no host
    const char* origin;
  };
  const Case cases[] = {
      {"https://app.vemla.io", "app.vemla.io", "https://app.vemla.io"},
      {"https://APP.Vemla.io:443/app/plorvex?standalone=1&sv=1.0.0.13", "app.vemla.io", "https://app.vemla.io"},
      {"https://app.vemla.io:8443/x", "app.vemla.io", "https://app.vemla.io:8443"},
      {"https://user:pw@app.vemla.io./", "app.vemla.io.", "https://app.vemla.io."},
      {"file:///tmp/x", "", "null"},
      {"mailto:someone@example.com", nullptr, "null"},
      {"https://0x7f.1/", "127.0.0.1", "https://127.0.0.1"},
      {"https://[0:0::1]/", "[::1]", "https://[::1]"},
  };
  for (const auto& c : cases) {
    auto url = shell::parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    auto host = shell::url_host(*url);
    if (c.host)
      EXPECT_EQ(host, std::optional<std::string>(c.host)) << c.input;
    else
      EXPECT_FALSE(host) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Url, MalformedInputGivesAnErrorValue) {
  // Ill-formed UTF-8, NULs, overlong ports and IPv4 parts, deep dot segments:
  // each gets an answer and nothing throws.
  const std::string cases[] = {
      std::string("https://a\xff\xfe.com/"),
      std::string("https://exa\0mple.com/", 21),
      "https://example.com:99999999999999999999/",
      "https://1.2.3.4294967296/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://xn--a.\xc3\x9f/",
      "http://" + std::string(5000, '.') + "/",
      "https://" + std::string(70, 'a') + "\xe2\x80\xa0-" + std::string(70, 'b') + "/",
  };
  for (const auto& input : cases) {
    auto url = shell::parse_url(input);
    if (url) {
      auto again = shell::parse_url(url->serialize());
      ASSERT_TRUE(again) << url->serialize();
      EXPECT_EQ(again->serialize(), url->serialize());
    } else {
      EXPECT_FALSE(url.error().message.empty());
    }
  }
  auto bad_path = shell::parse_url(std::string("https://h/\xc3("));
  ASSERT_TRUE(bad_path);
  EXPECT_EQ(bad_path->pathname(), "/%EF%BF%BD(");
  EXPECT_FALSE(shell::parse_url("x", "not a base"));
  EXPECT_EQ(shell::parse_url("../b?q", "https://h/a/c/d")->serialize(), "https://h/a/b?q");
}

TEST(Url, LongAndHyphenatedUnicodeLabels) {
  // libidn2 refuses these for DNS length and hyphen rules that URLs do not
  // apply; the parser maps them piece by piece instead.
  const std::string a70(70, 'a'), b70(70, 'b');
  auto url = shell::parse_url("https://" + a70 + "\xc3\x9f-" + b70 + ".-\xc3\x9f-/");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->hostname(), "xn--" + a70 + "-" + b70 + "-pcl.xn-----gia");
  // A label far beyond any resolver's limit fails fast instead of stalling.
  std::string huge = "https://-";
  for (int i = 0; i < 100000; ++i) huge += "\xe4\xb8\x80-";
  auto refused = shell::parse_url(huge + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("host"), std::string::npos);
}

TEST(Url, PercentDecodeKeepsBrokenEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41%62", "Ab"}, {"%", "%"}, {"%4", "%4"}, {"%zz%4g", "%zz%4g"}, {"a%2", "a%2"}, {"%C3%A9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::percent_decode(in), out) << in;
}

} // namespace
