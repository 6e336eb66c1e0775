#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <glib.h>

#include "main/child_process.hpp"
#include "shell/app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vemla::ChildOutput;

class TempFolder {
public:
  TempFolder() {
    char tmpl[] = "/tmp/vemla-child-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

private:
  fs::path dir_;
};

// Turns the main loop until check() holds or about two seconds have passed.
template <class Check>
bool loop_until(Check check) {
  for (int i = 0; i < 200 && !check(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!check()) usleep(10000);
  }
  return check();
}

// Children of this process that have ended and not been reaped.
int own_zombies() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read; reading its file then fails.
    std::FILE* in = std::fopen((entry.path() / "stat").c_str(), "r");
    if (!in) continue;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, in);
    std::fclose(in);
    std::string stat(buf, n);
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' && ppid == getpid()) ++count;
  }
  return count;
}

struct Waited {
  std::expected<void, std::string> started;
  int calls = 0;
  vemla::ProgramEnd end;
};

// Runs argv with a bound and turns the main loop until its end has come.
Waited run_and_wait(const std::vector<std::string>& argv, ChildOutput output = ChildOutput::Discard,
                    std::chrono::milliseconds bound = 5s) {
  auto waited = std::make_shared<Waited>();
  waited->started = vemla::run_program(argv, output, bound, [waited](vemla::ProgramEnd end) {
    ++waited->calls;
    waited->end = end;
  });
  if (waited->started) {
    while (waited->calls == 0) g_main_context_iteration(nullptr, TRUE);
  }
  return *waited;
}

TEST(ChildProcess, WaitedProgramsGiveTheirStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
      {{"true"}, 0},
      {{"sh", "-c", "sleep 0.2; exit 4"}, 4},
      // Arguments reach the program as they are, with no shell in between.
      {{"test", "a b;$(x)", "=", "a b;$(x)"}, 0},
  };
  for (const auto& c : cases) {
    auto waited = run_and_wait(c.argv);
    ASSERT_TRUE(waited.started) << c.argv.back() << ": " << waited.started.error();
    EXPECT_EQ(waited.end, c.status) << c.argv.back();
  }
  // An end within the bound is given once: the bound's timer went with it.
  auto once = std::make_shared<int>(0);
  ASSERT_TRUE(vemla::run_program({"true"}, ChildOutput::Discard, 300ms, [once](vemla::ProgramEnd) { ++*once; }));
  loop_until([&] { return *once > 0; });
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE), usleep(10000);
  EXPECT_EQ(*once, 1);
}

TEST(ChildProcess, AProgramPastItsBoundIsKilledWithWhatItStartedAndReaped) {
  TempFolder folder;
  auto pids = folder.dir() / "pids";
  // A wrapper that starts a child of its own and waits for it, as scripts do.
  const std::string script = "sleep 30 & echo $$ $! > \"$0\"; wait";
  auto t0 = std::chrono::steady_clock::now();
  auto waited = std::make_shared<Waited>();
  waited->started = vemla::run_program({"sh", "-c", script, pids.string()}, ChildOutput::Discard, 300ms,
                                       [waited](vemla::ProgramEnd end) {
                                         ++waited->calls;
                                         waited->end = end;
                                       });
  ASSERT_TRUE(waited->started) << waited->started.error();
  // Starting it held nothing up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  while (waited->calls == 0) g_main_context_iteration(nullptr, TRUE);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(waited->end, std::nullopt);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2300ms);

  std::ifstream in(pids);
  pid_t shell_pid = 0, sleeper = 0;
  ASSERT_TRUE(in >> shell_pid >> sleeper);
  // Both are gone, and the one that was ours has been reaped by the main loop.
  EXPECT_TRUE(loop_until([&] { return ::kill(shell_pid, 0) != 0 && ::kill(sleeper, 0) != 0; }));
  EXPECT_EQ(own_zombies(), 0);
  EXPECT_EQ(waited->calls, 1);
}

TEST(ChildProcess, StartedProgramsAreNotWaitedForAndReapedByTheMainLoop) {
  TempFolder folder;
  auto marker = folder.dir() / "done";
  auto started = vemla::start_program({"sh", "-c", "sleep 0.3; : > \"$0\"", marker.string()}, ChildOutput::Discard);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(fs::exists(marker));
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) usleep(20000);
  EXPECT_TRUE(fs::exists(marker));
  // Once it has ended, the next turns of the main loop reap it.
  for (int i = 0; i < 200 && own_zombies() == 0; ++i) usleep(10000);
  EXPECT_TRUE(loop_until([] { return own_zombies() == 0; }));
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsText) {
  TempFolder folder;
  auto not_executable = folder.dir() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  auto no_header = folder.dir() / "garbage";
  std::ofstream(no_header) << "\x7f" "ELF garbage";
  fs::permissions(no_header, fs::perms::owner_all);
  auto no_interpreter = folder.dir() / "script";
  // A file without "#!" is not handed to a shell either.
  std::ofstream(no_interpreter) << "touch " << (folder.dir() / "ran").string() << "\n";
  fs::permissions(no_interpreter, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    int error;
  } cases[] = {
      {{"vemla-no-such-program"}, ENOENT},
      {{(folder.dir() / "absent").string()}, ENOENT},
      {{not_executable.string()}, EACCES},
      {{no_header.string()}, ENOEXEC},
      {{no_interpreter.string()}, ENOEXEC},
      {{}, EINVAL},
  };
  for (const auto& c : cases) {
    std::string name = c.argv.empty() ? "(empty)" : c.argv[0];
    auto started = vemla::start_program(c.argv, ChildOutput::Discard);
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error(), shell::error_text(c.error)) << name;
    bool called = false;
    auto waited = vemla::run_program(c.argv, ChildOutput::Discard, 1s, [&called](vemla::ProgramEnd) { called = true; });
    ASSERT_FALSE(waited) << name;
    EXPECT_EQ(waited.error(), shell::error_text(c.error)) << name;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(called) << name;
  }
  EXPECT_EQ(shell::error_text(ENOENT), "No such file or directory");
  EXPECT_FALSE(fs::exists(folder.dir() / "ran"));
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
  for (auto output : {ChildOutput::Discard, ChildOutput::Inherit}) {
    EXPECT_EQ(run_and_wait({"sh", "-c", probe}, output).end, 0);

    TempFolder folder;
    auto marker = folder.dir() / "verdict";
    auto started = vemla::start_program(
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
  // Discarded output goes to /dev/null; inherited output is ours.
  TempFolder folder;
  auto seen = folder.dir() / "seen";
  EXPECT_EQ(run_and_wait({"sh", "-c", "readlink /proc/self/fd/2 > \"$0\"", seen.string()}).end, 0);
  std::ifstream in(seen);
  std::string target;
  in >> target;
  EXPECT_EQ(target, "/dev/null");
  loop_until([] { return own_zombies() == 0; });
}

TEST(ChildProcess, AnArgumentHoldingANulIsRefusedNotCut) {
  TempFolder folder;
  auto marker = folder.dir() / "ran";
  const std::string with_nul("a\0b", 3);
  const std::vector<std::string> argv{"sh", "-c", ": > \"$0\"", marker.string(), with_nul};
  auto waited = vemla::run_program(argv, ChildOutput::Discard, 1s, [](vemla::ProgramEnd) {});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Invalid argument");
  auto started = vemla::start_program(argv, ChildOutput::Discard);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Invalid argument");
  usleep(100000);
  EXPECT_FALSE(fs::exists(marker));
}

// Whether the process is there and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits up to five seconds for a file that a program writes when it is ready.
std::vector<pid_t> read_pids_when_there(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) usleep(10000);
  std::ifstream in(file);
  std::vector<pid_t> pids{std::istream_iterator<pid_t>(in), std::istream_iterator<pid_t>()};
  return pids;
}

// The body of the end's test, in a process of its own; its exit status is the
// verdict and its standard error the reason.
[[noreturn]] void end_bounded_programs_and_check() {
  TempFolder folder;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  // A waited-for wrapper with a child of its own, well inside its bound, and a
  // started program; each says who it is once it is ready.
  auto waited_file = folder.dir() / "waited";
  auto started_file = folder.dir() / "started";
  const std::string ready = " > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
  auto waited = vemla::run_program({"sh", "-c", "sleep 30 & echo $$ $!" + ready + "; wait", waited_file.string()},
                                   ChildOutput::Discard, 60s, [](vemla::ProgramEnd) {});
  if (!waited) fail("run_program: " + waited.error());
  auto started = vemla::start_program({"sh", "-c", "echo $$" + ready + "; exec sleep 30", started_file.string()},
                                      ChildOutput::Discard);
  if (!started) fail("start_program: " + started.error());
  auto group = read_pids_when_there(waited_file);
  auto kept = read_pids_when_there(started_file);
  if (group.size() != 2 || kept.size() != 1) fail("the programs did not say who they are");

  vemla::end_bounded_programs();
  for (int i = 0; i < 200 && (running(group[0]) || running(group[1])); ++i) usleep(10000);
  if (running(group[0])) fail("the waited-for program outlived the end");
  if (running(group[1])) fail("what the waited-for program started outlived the end");
  if (!running(kept[0])) fail("the started program was ended");
  ::kill(kept[0], SIGKILL);

  auto later = vemla::run_program({"true"}, ChildOutput::Discard, 1s, [](vemla::ProgramEnd) {});
  if (later) fail("a waited-for program started after the end");
  if (later.error() != shell::error_text(ECANCELED)) fail("refused with " + later.error());
  auto installer = vemla::start_program({"true"}, ChildOutput::Discard);
  if (!installer) fail("start_program after the end: " + installer.error());
  std::error_code ec;
  fs::remove_all(folder.dir(), ec);
  std::_Exit(0);
}

// The end is for good, so it runs in a process of its own, started afresh
// rather than forked from this one with its threads.
TEST(ChildProcessDeathTest, TheEndKillsWaitedForProgramsWithTheirGroupsAndLeavesStartedOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_bounded_programs_and_check(), testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, OwnExecutablePath) {
  auto path = vemla::own_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "app_tests");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

} // namespace
