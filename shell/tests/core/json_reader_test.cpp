#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/json_reader.hpp"

namespace {

// The reader must give exactly what nlohmann's own parser gives: values, number
// kinds and the refusal of what is not JSON.
TEST(JsonReader, AgreesWithNlohmann) {
  const std::vector<std::string> texts = {
      "{}", "[]", "null", "true", "0", "-0", "1.5e3", "-12", "18446744073709551615", "-9223372036854775808",
      "123456789012345678901234567890",  // beyond 64 bits: a floating-point number
      R"({"data":"QUJD","total":5,"rate":1.5,"label":null,"on":false})",
      R"({"a":1,"a":2})",  // a repeated key keeps its last value
      R"(["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t"])", "\"ویملا\"",
      R"({"nested":{"deep":[1,[2,[3,{"x":"y"}]]]}})", " \t\n{ \"spaced\" : [ 1 , 2 ] } \n",
      // Not JSON:
      "", " ", "{", "[1,]", "{\"a\":}", "{} {}", "nul", "'x'", "[\"\xff\"]", "\"\\ud800\"", "01", "1.", "{\"a\" 1}",
      "[1] x",
  };
  for (const auto& text : texts) {
    auto ours = shell::read_json(text);
    auto theirs = nlohmann::json::parse(text, nullptr, false);
    if (theirs.is_discarded()) {
      EXPECT_FALSE(ours) << text;
      continue;
    }
    ASSERT_TRUE(ours) << text;
    EXPECT_EQ(*ours, theirs) << text;
    EXPECT_EQ(ours->dump(), theirs.dump()) << text;
  }
}

TEST(JsonReader, KeepsLargeStringsAndRefusesAbsurdNesting) {
  std::string big(3 << 20, 'A');
  auto read = shell::read_json("{\"data\":\"" + big + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["data"].get<std::string>().size(), big.size());

  // The same bound whichever parser reads the text: a number beyond 64 bits
  // sends it to the second one.
  struct Case {
    std::string first;
    int levels;
    bool read;
  };
  const Case cases[] = {
      {"", 500, true},
      {"", 1024, true},
      {"", 1025, false},
      {"", 100000, false},
      {"18446744073709551616,", 1024, true},
      {"18446744073709551616,", 1025, false},
      {"18446744073709551616,", 100000, false},
  };
  for (const auto& c : cases) {
    // The outermost array holds the number and then the nested arrays.
    std::string text = "[" + c.first + std::string(c.levels - 1, '[') + std::string(c.levels, ']');
    auto r = shell::read_json(text);
    EXPECT_EQ(r.has_value(), c.read) << c.first << " " << c.levels;
    if (r) {
      EXPECT_FALSE(r->dump().empty());
    }
  }
}

} // namespace
