#pragma once
// Small helpers shared by the library's tests: temporary folders, scoped
// environment changes, files, child processes and captured standard error.

#include <sys/types.h>

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace signin_test {

// A fresh folder under the base (default: TMPDIR or /tmp), removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// Sets the file's modification time (not following a symlink) to now + offset.
void set_mtime_offset(const std::filesystem::path& path, double offset_seconds);

// Starts this test binary again with extra environment variables; the child
// acts on them from a static initialiser before any test runs.
pid_t spawn_self(const std::vector<std::string>& extra_env);
// Waits for the child; its exit status, or -1 when it did not exit normally.
int wait_child(pid_t pid);

// Redirects file descriptor 2 into a file while alive; text() returns what
// was written so far.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  std::string text() const;

 private:
  int saved_fd_ = -1;
  std::filesystem::path file_;
};

std::int64_t monotonic_nanos();

// Unsets every proxy variable libcurl reads, so that loopback calls go direct.
void clear_proxy_environment();

// Children of the cross-process lock tests: "stress" takes and releases the
// lock stress_rounds times and writes its hold spans to out; "hold" takes it,
// writes "held" to out and waits to be killed; "hold_for" does the same but
// releases it after start_at milliseconds and then writes
// "<release time, monotonic ns> <1 when the lock file was still its own>" to
// out + ".done".
inline constexpr int stress_rounds = 200;
pid_t spawn_lock_child(const std::string& mode, const std::filesystem::path& dir, const std::filesystem::path& out,
                       std::int64_t start_at = 0);
// Starts a "hold" child (a "hold_for" one when hold_ms is positive) and waits
// until it has written its answer to ready.
pid_t spawn_lock_holder(const std::filesystem::path& dir, const std::filesystem::path& ready, long hold_ms = 0);

}  // namespace signin_test
