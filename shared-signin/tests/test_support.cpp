/*
 * Helpers that give tests a controlled process environment: temporary directories, environment
 * variables, file times, child processes and captured standard error. The scoped types change
 * state in the constructor and undo it in the destructor. Environment variables and descriptor 2
 * belong to the whole process, so such changes reach its other threads too.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace signin_test {
namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& base) {
  fs::path root = base;
  // An explicit base wins, then TMPDIR, then /tmp. An empty TMPDIR counts as unset.
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  // Needs a writable buffer, because mkdtemp replaces the XXXXXX in place with the name it chose.
  std::string templ = (root / "signin-test.XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // saved_ stays empty if the variable was unset, which the destructor tells apart from a variable
  // set to an empty text.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void set_mtime_offset(const fs::path& path, double offset_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Rounding down keeps the fraction non-negative: -0.25 becomes -1 second plus 750000000 ns.
  const double whole = std::floor(offset_seconds);
  timespec times[2];
  times[0] = now;
  times[1].tv_sec = now.tv_sec + static_cast<time_t>(whole);
  times[1].tv_nsec = now.tv_nsec + static_cast<long>((offset_seconds - whole) * 1e9);
  // Both parts are below one second, so a single carry is enough: 700000000 + 500000000 ns becomes
  // one second and 200000000 ns.
  if (times[1].tv_nsec >= 1'000'000'000) {
    times[1].tv_sec += 1;
    times[1].tv_nsec -= 1'000'000'000;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed on " + path.string());
}

// Starts this same binary with a filter that excludes every test; extra_env is how the caller
// tells the child what to do.
pid_t spawn_self(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since growing the vector would move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("posix_spawn failed");
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, the same as a failed wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Redirects the descriptor, not just the stream, so output written directly to descriptor 2 is
// caught as well. The flush keeps earlier buffered text out of the file.
CapturedStderr::CapturedStderr() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/signin-stderr.XXXXXX";
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = templ;
  ::fflush(stderr);
  saved_fd_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  ::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
  std::error_code ec;
  fs::remove(file_, ec);
}

std::string CapturedStderr::text() const {
  ::fflush(stderr);
  // Returns everything since construction; reading does not consume it.
  return read_file(file_);
}

std::int64_t monotonic_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"})
    ::unsetenv(name);
}

}  // namespace signin_test
