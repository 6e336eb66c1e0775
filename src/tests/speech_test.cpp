#include <gtest/gtest.h>

#include <cmath>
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
  void add_tool(const std::string& name) {
    std::ofstream(dir_ / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  void use_only_this() { setenv("PATH", dir_.c_str(), 1); }
  const fs::path& dir() const { return dir_; }

private:
  fs::path dir_;
  std::string old_path_;
};

TEST(SpeechTool, FoundOnlyWhenWhichFindsIt) {
  {
    PathFolder path;
    path.link_which();
    path.add_tool("spd-say");
    path.use_only_this();
    EXPECT_EQ(vemla::find_speech_tool(), std::optional<std::string>("spd-say"));
  }
  {
    PathFolder path;
    path.link_which();
    path.add_tool("spd-say-not");
    path.use_only_this();
    EXPECT_EQ(vemla::find_speech_tool(), std::nullopt);
  }
  {
    PathFolder path;  // not even "which" can be started
    path.add_tool("spd-say");
    path.use_only_this();
    EXPECT_EQ(vemla::find_speech_tool(), std::nullopt);
  }
}

TEST(ChildProcess, WaitedCommandsGiveTheirStatus) {
  EXPECT_EQ(vemla::run_command_and_wait({"sh", "-c", "exit 3"}, vemla::ChildOutput::Discard), 3);
  EXPECT_EQ(vemla::run_command_and_wait({"sh", "-c", "kill -9 $$"}, vemla::ChildOutput::Discard), 128 + 9);
  EXPECT_EQ(vemla::run_command_and_wait({"true"}, vemla::ChildOutput::Inherit), 0);
  auto missing = vemla::run_command_and_wait({"vemla-no-such-program"}, vemla::ChildOutput::Discard);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(vemla::run_command_and_wait({}, vemla::ChildOutput::Discard));
  // Arguments reach the program as they are, with no shell in between.
  EXPECT_EQ(vemla::run_command_and_wait({"test", "a b;$(x)", "=", "a b;$(x)"}, vemla::ChildOutput::Discard), 0);
}

// Children of this process that have ended and not been reaped.
int own_zombies() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' && ppid == getpid()) ++count;
  }
  return count;
}

TEST(ChildProcess, StartedCommandsAreNotWaitedForAndReapedByTheMainLoop) {
  PathFolder folder;
  auto marker = folder.dir() / "done";
  auto started = vemla::start_command({"sh", "-c", "sleep 0.3; : > \"$0\"", marker.string()}, vemla::ChildOutput::Discard);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(fs::exists(marker));
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) usleep(20000);
  EXPECT_TRUE(fs::exists(marker));
  // Once it has ended, the next turns of the main loop reap it.
  for (int i = 0; i < 200 && own_zombies() == 0; ++i) usleep(10000);
  for (int i = 0; i < 200 && own_zombies() > 0; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
  EXPECT_EQ(own_zombies(), 0);
  auto missing = vemla::start_command({"vemla-no-such-program"}, vemla::ChildOutput::Discard);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A descriptor that this process holds without close-on-exec, at a number far
// from those a shell or the test framework use.
class InheritableFd {
public:
  InheritableFd() {
    int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fd_ = fcntl(base, F_DUPFD, 200);  // F_DUPFD leaves close-on-exec off
    ::close(base);
  }
  ~InheritableFd() { ::close(fd_); }
  int get() const { return fd_; }

private:
  int fd_;
};

TEST(ChildProcess, ChildrenGetOnlyTheStandardDescriptors) {
  InheritableFd held;
  ASSERT_GE(held.get(), 200);
  ASSERT_EQ(fcntl(held.get(), F_GETFD) & FD_CLOEXEC, 0);
  const std::string probe = "[ ! -e /proc/self/fd/" + std::to_string(held.get()) + " ] && [ -e /proc/self/fd/2 ]";
  for (auto output : {vemla::ChildOutput::Discard, vemla::ChildOutput::Inherit}) {
    EXPECT_EQ(vemla::run_command_and_wait({"sh", "-c", probe}, output), 0);

    PathFolder folder;
    auto marker = folder.dir() / "verdict";
    auto started = vemla::start_command(
        {"sh", "-c", "if " + probe + "; then v=clean; else v=leaked; fi; echo $v > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
         marker.string()},
        output);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) usleep(10000);
    std::ifstream in(marker);
    std::string verdict;
    in >> verdict;
    EXPECT_EQ(verdict, "clean");
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(ChildProcess, AnArgumentHoldingANulIsRefusedNotCut) {
  PathFolder folder;
  auto marker = folder.dir() / "ran";
  const std::string with_nul("a\0b", 3);
  auto waited = vemla::run_command_and_wait({"sh", "-c", ": > \"$0\"", marker.string(), with_nul}, vemla::ChildOutput::Discard);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Invalid argument");
  auto started = vemla::start_command({"sh", "-c", ": > \"$0\"", marker.string(), with_nul}, vemla::ChildOutput::Discard);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Invalid argument");
  usleep(100000);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ChildProcess, OwnExecutablePath) {
  auto path = vemla::own_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "app_tests");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

} // namespace
