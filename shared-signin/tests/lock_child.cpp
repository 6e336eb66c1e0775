// Child processes of the cross-process lock tests. The tests start this
// binary again with SIGNIN_TEST_LOCK_CHILD set; the child does its part from
// a static initialiser, before the test runner starts, and exits.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared_signin/device_lock.hpp"
#include "test_support.hpp"

namespace signin_test {
namespace {

using namespace std::chrono_literals;
using shared_signin::acquire_device_lock;
using shared_signin::LockOutcome;
namespace fs = std::filesystem;

// Takes and releases the lock stress_rounds times and writes its hold spans
// (monotonic nanoseconds, the same clock in every process) to the file.
[[noreturn]] void stress_child(const fs::path& dir, const fs::path& out) {
  std::vector<std::int64_t> spans;
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pause_us(0, 800);
  const std::string own_pid = std::to_string(::getpid()) + "\n";
  for (int i = 0; i < stress_rounds; ++i) {
    LockOutcome lock = acquire_device_lock(dir, 60s);
    if (!lock.held()) {
      std::ofstream(out) << "not held: " << lock.error << "\n";
      std::_Exit(3);
    }
    const std::int64_t start = monotonic_nanos();
    // While we hold it, the lock file is ours.
    if (read_file(dir / "device.lock") != own_pid) {
      std::ofstream(out) << "lock file of another holder\n";
      std::_Exit(4);
    }
    std::this_thread::sleep_for(50us);
    const std::int64_t end = monotonic_nanos();
    shared_signin::release_device_lock(lock.guard);
    spans.push_back(start);
    spans.push_back(end);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
  }
  std::ofstream file(out);
  for (std::size_t i = 0; i < spans.size(); i += 2) file << spans[i] << ' ' << spans[i + 1] << '\n';
  file.close();
  std::_Exit(0);
}

// Waits for the common start time, then takes the lock once (a stale one lies
// in the way), holds it 20 ms and writes its hold span, or nothing when it
// timed out.
[[noreturn]] void takeover_child(const fs::path& dir, const fs::path& out, std::int64_t start_at) {
  while (monotonic_nanos() < start_at) {
  }
  LockOutcome lock = acquire_device_lock(dir, 3s);
  if (!lock.held()) {
    std::ofstream(out) << "";
    std::_Exit(lock.kind == LockOutcome::Kind::TimedOut ? 0 : 3);
  }
  const std::int64_t start = monotonic_nanos();
  std::this_thread::sleep_for(20ms);
  const std::int64_t end = monotonic_nanos();
  shared_signin::release_device_lock(lock.guard);
  std::ofstream(out) << start << ' ' << end << '\n';
  std::_Exit(0);
}

// Takes the lock, says so in the file and waits to be killed.
[[noreturn]] void hold_child(const fs::path& dir, const fs::path& ready) {
  LockOutcome lock = acquire_device_lock(dir, 3s);
  std::ofstream(ready) << (lock.held() ? "held" : "failed");
  for (;;) ::pause();
}

// Takes the lock, says so in the file, works under it for hold_ms (as a job
// waiting on the keyring's unlock prompt would), then writes to out + ".done"
// whether the lock file was still its own and when it released it.
[[noreturn]] void hold_for_child(const fs::path& dir, const fs::path& ready, long hold_ms) {
  LockOutcome lock = acquire_device_lock(dir, 3s);
  std::ofstream(ready) << (lock.held() ? "held" : "failed");
  if (!lock.held()) std::_Exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const bool intact = read_file(dir / "device.lock") == std::to_string(::getpid()) + "\n";
  const std::int64_t released_at = monotonic_nanos();
  shared_signin::release_device_lock(lock.guard);
  fs::path done = ready;
  done += ".done";
  std::ofstream(done) << released_at << ' ' << (intact ? 1 : 0) << '\n';
  std::_Exit(0);
}

const bool child_ran = [] {
  const char* mode = std::getenv("SIGNIN_TEST_LOCK_CHILD");
  if (!mode) return false;
  const fs::path dir = std::getenv("SIGNIN_TEST_LOCK_DIR");
  const fs::path out = std::getenv("SIGNIN_TEST_LOCK_OUT");
  if (std::string(mode) == "stress") stress_child(dir, out);
  if (std::string(mode) == "hold_for") hold_for_child(dir, out, std::stol(std::getenv("SIGNIN_TEST_LOCK_START")));
  if (std::string(mode) == "takeover") takeover_child(dir, out, std::stoll(std::getenv("SIGNIN_TEST_LOCK_START")));
  hold_child(dir, out);
}();

}  // namespace

pid_t spawn_lock_child(const std::string& mode, const fs::path& dir, const fs::path& out, std::int64_t start_at) {
  return spawn_self({"SIGNIN_TEST_LOCK_CHILD=" + mode, "SIGNIN_TEST_LOCK_DIR=" + dir.string(),
                     "SIGNIN_TEST_LOCK_OUT=" + out.string(), "SIGNIN_TEST_LOCK_START=" + std::to_string(start_at)});
}

pid_t spawn_lock_holder(const fs::path& dir, const fs::path& ready, long hold_ms) {
  const pid_t pid = hold_ms > 0 ? spawn_lock_child("hold_for", dir, ready, hold_ms) : spawn_lock_child("hold", dir, ready);
  for (int i = 0; i < 500 && read_file(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
  return pid;
}

}  // namespace signin_test
