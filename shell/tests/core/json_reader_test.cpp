#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/json_reader.hpp"

namespace {

// The value written out with the kind of each number, which == and dump() do
// not tell apart.
std::string with_kinds(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& item : v) out += with_kinds(item) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : v.items()) out += json(key).dump() + ":" + with_kinds(item) + ",";
      return out + "}";
    }
    case json::value_t::number_unsigned: return "u" + v.dump();
    case json::value_t::number_integer: return "i" + v.dump();
    case json::value_t::number_float: return "f" + v.dump();
    default: return v.dump();
  }
}

// What nlohmann's parser gives, but for the one documented difference: -0 is
// the unsigned 0 that 0 is.
nlohmann::json with_unsigned_zero(nlohmann::json v) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) return 0u;
  if (v.is_structured())
    for (auto& item : v) item = with_unsigned_zero(std::move(item));
  return v;
}

// The reader must give what nlohmann's own parser gives: values, number kinds
// (but for -0) and the refusal of what is not JSON.
TEST(JsonReader, AgreesWithNlohmann) {
  const std::vector<std::string> texts = {
      "{}", "[]", "null", "true", "0", "-0", "1.5e3", "-12", "18446744073709551615", "-9223372036854775808",
      "123456789012345678901234567890",  // beyond 64 bits: a floating-point number
      R"({"data":"QUJD","total":5,"rate":1.5,"label":null,"on":false})",
      R"({"a":1,"a":2})",  // a repeated key keeps its last value
      R"(["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t"])", "\"ویملا\"",
      R"({"nested":{"deep":[1,[2,[3,{"x":"y"}]]]}})", " \t\n{ \"spaced\" : [ 1 , 2 ] } \n",
      // Zero with a sign, read by either parser.
      "[-0,-0.0,0,-0e0]", R"({"a":-0,"b":[-0.0,-0],"n":18446744073709551616})",
      // Not JSON:
      "", " ", "{", "[1,]", "{\"a\":}", "{} {}", "nul", "'x'", "[\"\xff\"]", "\"\\ud800\"", "01", "1.", "{\"a\" 1}",
      "[1] x",
  };
  for (const auto& text : texts) {
    auto ours = shell::read_json(text);
    // The document reads the text where it lies when there is room past its
    // end, and a copy of it otherwise: the same values either way.
    std::string roomy = text + std::string(shell::kJsonReadPadding, '}');
    auto in_place = shell::read_json_document(std::string_view(roomy).substr(0, text.size()), roomy.size());
    auto copied = shell::read_json_document(text);
    auto theirs = nlohmann::json::parse(text, nullptr, false);
    if (theirs.is_discarded()) {
      EXPECT_FALSE(ours) << text;
      EXPECT_FALSE(in_place) << text;
      EXPECT_FALSE(copied) << text;
      continue;
    }
    ASSERT_TRUE(ours) << text;
    EXPECT_EQ(*ours, theirs) << text;
    EXPECT_EQ(ours->dump(), theirs.dump()) << text;
    ASSERT_TRUE(in_place && copied) << text;
    EXPECT_EQ(in_place->value().dump(), theirs.dump()) << text;
    EXPECT_EQ(copied->value().dump(), theirs.dump()) << text;
    const std::string kinds = with_kinds(with_unsigned_zero(theirs));
    EXPECT_EQ(with_kinds(*ours), kinds) << text;
    EXPECT_EQ(with_kinds(in_place->value()), kinds) << text;
    EXPECT_EQ(with_kinds(copied->value()), kinds) << text;
  }

  // Not JSON, though nlohmann's parser, which the reader asks about numbers
  // beyond 64 bits, stops at a NUL byte and skips a leading byte-order mark.
  // String literals with the "s" suffix keep their NUL bytes and their exact length.
  using namespace std::string_literals;
  const std::vector<std::string> refused = {
      "3\0garbage"s,
      "18446744073709551616\0"s,
      "[18446744073709551616]\0x"s,
      "{\"a\":18446744073709551616}\0{"s,
      "{\"a\":1}\0"s,
      "\xEF\xBB\xBF" "18446744073709551616",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(shell::read_json(text)) << testing::PrintToString(text);
    EXPECT_FALSE(shell::read_json_document(text)) << testing::PrintToString(text);
  }
}

// A string member of the top-level object is seen in place, with the value
// that the converted object holds for that key.
TEST(JsonReader, ViewsStringMembersOfTheTopLevelObject) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"data":"QUJD","total":5})", "data", "QUJD"},
      {R"({"data":""})", "data", ""},
      {R"({"data":"x","data":"y"})", "data", "y"},  // the last of a repeated key
      {R"({"data":"x","data":1})", "data", std::nullopt},
      {R"({"data":1,"data":"z"})", "data", "z"},
      {R"({"data":"\u00e9\n\/"})", "data", "\xC3\xA9\n/"},
      {R"({"d\u0061ta":"k"})", "data", "k"},
      {R"({"data":null})", "data", std::nullopt},
      {R"({"data":["x"]})", "data", std::nullopt},
      {R"({"other":"x"})", "data", std::nullopt},
      {R"({"nested":{"data":"x"}})", "data", std::nullopt},
      {R"(["data","x"])", "data", std::nullopt},
      {R"("data")", "data", std::nullopt},
      // Read by the second parser: the same answers.
      {R"({"data":"x","n":18446744073709551616})", "data", "x"},
      {R"({"data":5,"n":18446744073709551616})", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = shell::read_json_document(c.text);
    ASSERT_TRUE(document) << c.text;
    auto view = document->member_string(c.key);
    EXPECT_EQ(view ? std::optional<std::string>(*view) : std::nullopt, c.expected) << c.text;
    const auto& value = document->value();
    auto it = value.is_object() ? value.find(c.key) : value.end();
    bool converted_is_string = value.is_object() && it != value.end() && it->is_string();
    EXPECT_EQ(converted_is_string, c.expected.has_value()) << c.text;
    if (converted_is_string && view) {
      EXPECT_EQ(it->get<std::string>(), *view) << c.text;
    }
  }

  // A copy shares the text: the view outlives the document it came from.
  std::optional<std::string_view> view;
  std::optional<shell::JsonDocument> copy;
  {
    auto document = shell::read_json_document(R"({"data":")" + std::string(1 << 20, 'Q') + R"("})");
    ASSERT_TRUE(document);
    copy = *document;
    view = document->member_string("data");
  }
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, std::string(1 << 20, 'Q'));
  EXPECT_EQ(copy->member_string("data")->data(), view->data());
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a large text needed goes once it has been read and its value dropped:
// the reader keeps nothing of it for the next text.
TEST(JsonReader, GivesBackWhatLargeTextsNeeded) {
  const std::size_t idle = resident_bytes();
  for (int round = 0; round < 3; ++round) {
    // 60 MiB in all.
    std::string text = R"({"data":")" + std::string((60u << 20) - 11, 'A') + R"("})";
    {
      auto document = shell::read_json_document(text);
      ASSERT_TRUE(document);
      EXPECT_EQ(document->member_string("data")->size(), text.size() - 11);
    }
    auto value = shell::read_json(text);
    ASSERT_TRUE(value);
  }
  const std::size_t after = resident_bytes();
  const double above = (double(after) - double(idle)) / 1e6;
  std::printf("resident size after three 60 MiB texts: %.1f MB above idle (%.1f MB)\n", above, idle / 1e6);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine (./dev sanitize), so
  // the resident size says nothing about the reader there.
  GTEST_SKIP() << "resident size under AddressSanitizer";
#endif
  EXPECT_LT(above, 20.0);
}

// Every text of at most 1,024 levels is read and every deeper one refused,
// whatever the innermost value is and whichever parser reads the text: a number
// beyond 64 bits before or after the nesting sends it to the second one.
TEST(JsonReader, ReadsExactlyUpTo1024LevelsWhateverTheInnermostValue) {
  struct Innermost {
    const char* text;
    int levels;  // its own: a container counts as a level
  };
  const Innermost innermost[] = {{"[]", 1}, {"{}", 1}, {"1", 0}, {"\"x\"", 0}, {"null", 0}, {"[1,2]", 1}, {R"({"k":true})", 1}};
  const char* big = "18446744073709551616";
  enum class Big { None, Before, After };
  for (int levels : {1023, 1024, 1025}) {
    for (const auto& inner : innermost) {
      for (Big where : {Big::None, Big::Before, Big::After}) {
        // Arrays around the innermost value; the outermost one also holds the number.
        const int around = levels - inner.levels;
        std::string text = "[";
        if (where == Big::Before) text += std::string(big) + ",";
        text += std::string(around - 1, '[') + inner.text + std::string(around - 1, ']');
        if (where == Big::After) text += std::string(",") + big;
        text += "]";
        SCOPED_TRACE(testing::Message() << levels << " levels, innermost " << inner.text << ", number "
                                        << (where == Big::None ? "none" : where == Big::Before ? "before" : "after"));
        const bool within = levels <= 1024;
        auto value = shell::read_json(text);
        auto document = shell::read_json_document(text);
        EXPECT_EQ(value.has_value(), within);
        EXPECT_EQ(document.has_value(), within);
        if (!value || !document) continue;
        const auto theirs = nlohmann::json::parse(text);
        EXPECT_EQ(*value, theirs);
        EXPECT_EQ(document->value(), theirs);
      }
    }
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
