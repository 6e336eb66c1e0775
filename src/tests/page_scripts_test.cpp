#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "main/page_scripts.hpp"

namespace {

using vemla::js_string_literal;

TEST(JsStringLiteral, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", R"("https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\";alert(1);//", R"("\";alert(1);//")"},
      {"</script><script>", R"("</script><script>")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"\xc2\x85", R"("\u0085")"},                       // a C1 control
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},  // JavaScript line ends
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},              // its neighbour is printable
      {"fa", R"("fa")"},
      {"ویملا 😀", "\"ویملا 😀\""},
      {"\xff" "a\xc3", R"("\ufffda\ufffd")"},             // bytes that are no character
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

TEST(JsStringLiteral, ReadsBackAsTheSameText) {
  // Every literal we write is also a JSON string, so a JSON reader shows what a
  // script engine would see.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  const std::string texts[] = {
      all,
      "\\\\\"\\\"",
      "\\u0041 is not A",
      "پلورکس\u200f\u202e",
      std::string(10000, '"'),
  };
  for (const auto& text : texts) {
    auto back = nlohmann::json::parse(js_string_literal(text));
    ASSERT_TRUE(back.is_string());
    EXPECT_EQ(back.get<std::string>(), text);
  }
}

TEST(WindowInitScript, GlobalsThenTheBridge) {
  const std::string bridge(vemla::bridge_script());
  ASSERT_NE(bridge.find("__VEMLA_DESKTOP_BRIDGE_INSTALLED__"), std::string::npos);
  ASSERT_NE(bridge.find("__VL_SCOPE_GUARD__"), std::string::npos);
  // The speech bridge comes first.
  EXPECT_LT(bridge.find("__VEMLA_DESKTOP_BRIDGE_INSTALLED__"), bridge.find("__VL_SCOPE_GUARD__"));

  EXPECT_EQ(vemla::window_init_script("https://app.vemla.io/x\"y", "fa"),
            "window.__VL_PANEL_URL=\"https://app.vemla.io/x\\\"y\";\n"
            "window.__VL_BOOT_LANG=\"fa\";\n" + bridge);
  EXPECT_EQ(vemla::window_init_script("https://app.vemla.io/", ""), "window.__VL_PANEL_URL=\"https://app.vemla.io/\";\n" + bridge);
  EXPECT_EQ(vemla::window_init_script("", ""), "window.__VL_PANEL_URL=\"\";\n" + bridge);
}

} // namespace
