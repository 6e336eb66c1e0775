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

  EXPECT_TRUE(shell::read_json(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(shell::read_json(std::string(100000, '[') + std::string(100000, ']')));
}

} // namespace
