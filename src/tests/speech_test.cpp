#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <glib.h>

#include "main/child_process.hpp"
#include "main/speech.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SpeechRate, PercentOfTheClampedRate) {
  struct Case {
    float rate;
    int percent;
  } cases[] = {
      {0.05f, -90}, {0.0f, -90}, {-3.0f, -90}, {0.1f, -90}, {0.5f, -50}, {1.0f, 0}, {1.5f, 50}, {2.0f, 100},
      {3.0f, 100},  {1.125f, 13}, {0.875f, -13},  // exact halves go away from zero
      {1.004f, 0},  {0.996f, 0},  {1.0149f, 1},
      {std::numeric_limits<float>::infinity(), 100}, {-std::numeric_limits<float>::infinity(), -90},
      {std::numeric_limits<float>::quiet_NaN(), -90},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::speech_rate_percent(c.rate), c.percent) << c.rate;
}

TEST(SpeechLanguage, CutBeforeTheFirstSeparator) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"fa-IR", "fa"}, {"en_US", "en"}, {"de", "de"}, {"EN-us", "EN"}, {"zh_Hant-TW", "zh"},
      {"pt-BR_x", "pt"}, {"", ""}, {"-x", ""}, {"_", ""}, {"fa IR", "fa IR"},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::speech_language(c.in), c.out) << c.in;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(SpeechText, CutCountsScalarValuesNeverSplittingOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {repeat("a", 500), repeat("a", 400)},
      {repeat("س", 500), repeat("س", 400)},    // two bytes each
      {repeat("€", 401), repeat("€", 400)},    // three bytes each
      {repeat("😀", 450), repeat("😀", 400)},  // four bytes each, one value
      {repeat("a", 399) + "😀😀", repeat("a", 399) + "😀"},
      {repeat("a", 400), repeat("a", 400)},
      {"short", "short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::first_scalar_values(c.in, 400), c.out) << c.in.substr(0, 20);
  // A stray byte counts as one value and never lets the cut run past max.
  EXPECT_EQ(vemla::first_scalar_values("\xff\xe2\x82" "ab", 3), "\xff\xe2\x82");
  EXPECT_EQ(vemla::first_scalar_values("\xe2\x82", 5), "\xe2\x82");
}

TEST(SpeechText, BlankMeansNothingButWhiteSpace) {
  for (const char* t : {"", " ", "   \t\n\r\v\f", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"}) EXPECT_TRUE(vemla::is_blank_text(t)) << t;
  for (const char* t : {"a", "  .  ", "\xe2\x80\x8b", "-"}) EXPECT_FALSE(vemla::is_blank_text(t)) << t;
}

TEST(SpeechCommand, TextIsOneArgumentAfterTheEndOfOptions) {
  using V = std::vector<std::string>;
  struct Case {
    int rate;
    std::optional<std::string> lang;
    std::string text;
    V argv;
  } cases[] = {
      {0, std::nullopt, "salam", {"spd-say", "-r", "0", "--", "salam"}},
      {-90, std::string("fa-IR"), "سلام دنیا", {"spd-say", "-r", "-90", "-l", "fa", "--", "سلام دنیا"}},
      {50, std::string("en_US"), "-C", {"spd-say", "-r", "50", "-l", "en", "--", "-C"}},
      {100, std::string(""), " $(rm -rf ~); `x` \"q\" ", {"spd-say", "-r", "100", "-l", "", "--", " $(rm -rf ~); `x` \"q\" "}},
      {0, std::string("--help"), "--", {"spd-say", "-r", "0", "-l", "", "--", "--"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vemla::speak_command(c.rate, c.lang, c.text), c.argv) << c.text;
}

// A temporary folder for PATH, holding "which" and, when asked, a speech tool.
class PathFolder {
public:
  PathFolder() {
    char tmpl[] = "/tmp/vemla-speech-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
  }
  ~PathFolder() {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void link_which() { fs::create_symlink(fs::canonical("/usr/bin/which"), dir_ / "which"); }
  void add_tool(const std::string& name, const std::string& body = "exit 0") {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  void use_only_this() { setenv("PATH", dir_.c_str(), 1); }
  const fs::path& dir() const { return dir_; }

private:
  fs::path dir_;
  std::string old_path_;
};

// The lookup's answer, with the main loop turning until it comes.
std::optional<std::string> look_up_speech_tool() {
  bool done = false;
  std::optional<std::string> found;
  vemla::find_speech_tool([&](std::optional<std::string> tool) {
    found = std::move(tool);
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return found;
}

TEST(SpeechTool, FoundOnlyWhenWhichFindsItInTime) {
  {
    PathFolder path;
    path.link_which();
    path.add_tool("spd-say");
    path.use_only_this();
    EXPECT_EQ(look_up_speech_tool(), std::optional<std::string>("spd-say"));
  }
  {
    PathFolder path;
    path.link_which();
    path.add_tool("spd-say-not");
    path.use_only_this();
    EXPECT_EQ(look_up_speech_tool(), std::nullopt);
  }
  {
    PathFolder path;  // not even "which" can be started
    path.add_tool("spd-say");
    path.use_only_this();
    EXPECT_EQ(look_up_speech_tool(), std::nullopt);
  }
  {
    // A "which" that never ends counts as not found once its bound has passed,
    // and does not outlive it.
    PathFolder path;
    auto pid_file = path.dir() / "pid";
    path.add_tool("which", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30");
    path.add_tool("spd-say");
    path.use_only_this();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(look_up_speech_tool(), std::nullopt);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, vemla::kSpeechLookupBound);
    EXPECT_LT(took, vemla::kSpeechLookupBound + std::chrono::seconds(2));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) g_main_context_iteration(nullptr, FALSE), usleep(10000);
    EXPECT_NE(::kill(pid, 0), 0) << "the lookup is still running";
  }
}

} // namespace
