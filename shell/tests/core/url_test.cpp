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

// toascii.json cases whose expected answer comes from UTS 46 15.1, while
// ICU 72 (Debian 12) carries the tables of Unicode 15.0, in which each of these
// code points is disallowed. Keyed by the case's number: its position among
// the file's test objects, counted from 1. They are asserted to fail, so that
// an ICU with newer tables shows up here.
const std::map<int, const char*> kToAsciiKnown = {
    {60, "U+180E MONGOLIAN VOWEL SEPARATOR: disallowed in Unicode 15.0, ignored since UTS 46 15.1"},
    {68, "U+206B ACTIVATE SYMMETRIC SWAPPING: disallowed in Unicode 15.0, ignored since UTS 46 15.1"},
    {75, "U+04C0 CYRILLIC LETTER PALOCHKA: disallowed in Unicode 15.0, mapped to U+04CF since UTS 46 15.1"},
    {76, "U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868: disallowed in Unicode 15.0, mapped to U+36FC since UTS 46 15.1"},
    {77, "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed in Unicode 15.0, mapped to U+2184 since UTS 46 15.1"},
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
    check_known("urltestdata", number, ok, {}, tally, detail);
  }
  std::printf("urltestdata: %d/%d passed\n", tally.passed, tally.total);
  EXPECT_EQ(tally.total, 891);
  EXPECT_EQ(tally.passed, tally.total);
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
  std::printf("toascii: %d/%d passed; failing, as ICU's Unicode tables have it:", tally.passed, tally.total);
  for (const auto& [number, reason] : kToAsciiKnown) std::printf("\n  case %d: %s", number, reason);
  std::printf("\n");
  EXPECT_EQ(tally.total, 87);
  EXPECT_EQ(tally.passed, tally.total - static_cast<int>(kToAsciiKnown.size()));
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
  EXPECT_EQ(total, 277);
  EXPECT_EQ(passed, total);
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

TEST(Url, InternationalHostsAsUts46HasThem) {
  struct Case {
    std::string input;
    std::string href;  // empty: the parse fails
  };
  const std::string a70(70, 'a'), b70(70, 'b');
  std::string u60;
  for (int i = 0; i < 60; ++i) u60 += "\u00fc";
  const Case cases[] = {
      // A right-to-left label makes the host a Bidi domain name, so every
      // label must keep the Bidi rule: one ending in a hyphen, one starting
      // with a digit do not; a left-to-right one ending in a letter does.
      {"http://\u0627.a-/", ""},
      {"http://1a.\u0627/", ""},
      {"http://a.\u0627" "1/", "http://a.xn--1-ymc/"},
      {"https://a\u0627.com/", ""},
      // No DNS length rule: a label of non-ASCII letters only, 66 octets as an
      // A-label; and long mixed labels beside hyphens.
      {"http://" + u60 + "/", "http://xn--td" + std::string(60, 'a') + "/"},
      {"https://" + a70 + "\u00df-" + b70 + ".-\u00df-/", "https://xn--" + a70 + "-" + b70 + "-pcl.xn-----gia/"},
      // No hyphen rules either: a combining mark right after a hyphen.
      {"http://-\u0301/", "http://xn----xbb/"},
      // Symbols are valid in UTS 46, and ASCII punctuation may sit beside
      // non-ASCII letters in one label.
      {"http://\u2603/", "http://xn--n3h/"},
      {"http://\u2665/", "http://xn--g6h/"},
      {"http://\u00bd/", "http://xn--12-c6t/"},
      {"https://~\u00fc.de/", "https://xn--~-eha.de/"},
      // Conjoining jamo: a lone one stays, a leading and a vowel jamo compose.
      {"http://\u1100/", "http://xn--ypd/"},
      {"http://\u1100\u1161/", "http://xn--o39a/"},
      // An A-label beside a non-ASCII label must decode to valid code points:
      // not U+00A0, which UTS 46 maps to a space, nor an unassigned one. In an
      // ASCII host, A-labels are taken as written.
      {"http://xn--6a.\u00fc/", ""},
      {"http://xn--zva.\u00fc/", ""},
      {"http://xn--zca.\u00fc/", "http://xn--zca.xn--tda/"},
      {"http://xn--zva.com/", "http://xn--zva.com/"},
      // Mixed scripts in one label are not refused as such.
      {"https://p\u0430ypal.com/", "https://xn--pypal-4ve.com/"},
      // U+1E9E maps to U+00DF as UTS 46 15.1 has it.
      {"https://\u1e9e.com/", "https://xn--zca.com/"},
  };
  for (const Case& c : cases) {
    auto url = shell::parse_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << c.input << " parsed as " << url->serialize();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << c.input << ": " << url.error().message;
      continue;
    }
    EXPECT_EQ(url->serialize(), c.href) << c.input;
  }
}

TEST(Url, StrictDomainToAscii) {
  // Strict adds the STD3 rules and the DNS lengths; hyphens stay unchecked.
  EXPECT_EQ(shell::domain_to_ascii("A_b"), "a_b");
  EXPECT_FALSE(shell::domain_to_ascii("a_b", true));
  EXPECT_EQ(shell::domain_to_ascii("-Ab--c-", true), "-ab--c-");
  EXPECT_EQ(shell::domain_to_ascii("\u00fc.de", true), "xn--tda.de");
  EXPECT_EQ(shell::domain_to_ascii(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_FALSE(shell::domain_to_ascii(std::string(64, 'a'), true));
}

TEST(Url, HostileHostsFailOrParse) {
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  const std::size_t mb = 1 << 20;
  // Linear work, however long: an ASCII host is only lower-cased.
  std::string ascii_host = repeat("abcdefghi.", mb) + "com";
  auto ascii = shell::parse_url("https://" + ascii_host + "/");
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->hostname(), ascii_host);
  // Hosts that need UTS 46 are bounded, so these fail at once.
  const std::string refused[] = {
      "https://" + repeat("\u00fc.", mb) + "/",
      "https://" + repeat("\u00fc\u3002", mb) + "/",
      "https://a" + repeat("\u0301\u0316", 200000) + "/",
      "https://-" + repeat("\u4e00-", 400000) + "/",
      "https://" + std::string(mb, 'a') + ".\u00fc/",
      "https://" + std::string(mb, '\xff') + "/",
  };
  for (const auto& input : refused) {
    auto url = shell::parse_url(input);
    ASSERT_FALSE(url) << input.substr(0, 40);
    EXPECT_NE(url.error().message.find("host"), std::string::npos) << url.error().message;
  }
  // Up to the bound, 768 bytes of host (percent-decoded), a host of many
  // labels still parses; a byte more is refused, however the bytes are written.
  const std::size_t bound = 768;
  auto many = shell::parse_url("https://" + repeat("\u00fc\u00fc.", bound - 2) + "de/");
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->hostname(), repeat("xn--tdaa.", 9 * ((bound - 2) / 5)) + "de");
  const struct {
    std::string host;
    std::size_t bytes;
  } edge[] = {
      {"\u00fc" + std::string(bound - 2, 'a'), bound},
      {"\u00fc" + std::string(bound - 1, 'a'), bound + 1},
      {"%C3%BC" + std::string(bound - 2, 'a'), bound},
      {"%C3%BC" + std::string(bound - 1, 'a'), bound + 1},
      {"a" + repeat("\u0301\u0316", bound - 1), bound - 1},
      {"a" + repeat("\u0301\u0316", bound + 1), bound + 1},
  };
  for (const auto& c : edge) {
    auto url = shell::parse_url("https://" + c.host + "/");
    if (c.bytes <= bound) {
      EXPECT_TRUE(url) << c.bytes << " bytes: " << url.error().message;
    } else {
      EXPECT_FALSE(url) << c.bytes << " bytes";
      if (!url) {
        EXPECT_NE(url.error().message.find("international host is too long"), std::string::npos) << url.error().message;
      }
    }
  }
  // Ill-formed UTF-8 and lone surrogates, raw or percent-encoded, read as
  // U+FFFD, which no host may hold; in a path they become its encoding.
  for (const char* input : {"https://a\xff\xfe.com/", "https://a%FF%FE.com/", "https://a\xed\xa0\x80.com/",
                            "https://a%ED%A0%80.com/", "https://\xef\xbf\xbd.com/"})
    EXPECT_FALSE(shell::parse_url(input)) << input;
  EXPECT_EQ(shell::parse_url("https://a.com/\xed\xa0\x80")->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

TEST(Url, TabsNewlinesAndBrokenUtf8AnywhereInTheInput) {
  // The input is scanned eight bytes at a time; each position of a word must
  // count, whichever of the three characters or a high byte sits there.
  const std::string clean = "https://example.org/a/b?c=d#e";
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    for (const char* insert : {"\t", "\n", "\r"}) {
      std::string input = clean;
      input.insert(at, insert);
      auto url = shell::parse_url(input);
      ASSERT_TRUE(url) << at;
      EXPECT_EQ(url->serialize(), clean) << "at " << at;
    }
  }
  const std::string path = "https://h/abcdefghijklmnopqrstuvwxyz";
  for (std::size_t at = 11; at <= path.size(); ++at) {
    std::string input = path;
    input.insert(at, "\xff");
    auto url = shell::parse_url(input);
    ASSERT_TRUE(url) << at;
    std::string expected = path;
    expected.insert(at, "%EF%BF%BD");
    EXPECT_EQ(url->serialize(), expected) << "at " << at;
  }
}

TEST(Url, PercentDecodeKeepsBrokenEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41%62", "Ab"}, {"%", "%"}, {"%4", "%4"}, {"%zz%4g", "%zz%4g"}, {"a%2", "a%2"}, {"%C3%A9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::percent_decode(in), out) << in;
}

} // namespace
