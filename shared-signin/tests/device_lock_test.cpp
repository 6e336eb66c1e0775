/*
 * Tests the file lock that lets one job at a time work in the sign-in directory, and the
 * signed-out marker kept beside it, against real files, clocks and child processes. Most cases
 * plant a lock or marker file, set its age, call the library and then check the outcome, the time
 * spent and the bytes left on disk. Where processes compete, the children write the spans during
 * which they held the lock, and the parent checks after they exit that no two overlap. The
 * HeldLock tests wait in real time, because they depend on the holder refreshing its file's
 * modification time.
 */
#include "shared_signin/device_lock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace shared_signin;
using namespace std::chrono_literals;
using signin_test::ScopedEnv;
using signin_test::TempDir;
namespace fs = std::filesystem;

constexpr int stress_processes = 16;
using signin_test::spawn_lock_child;
using signin_test::stress_rounds;

// Uses the steady clock, so a change of the system time during a test cannot distort a measured
// wait.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- the directory -----------------------------------------------------------

TEST(SigninDir, FollowsTheEnvironment) {
  // The byte 0xFF cannot occur in UTF-8, so this home directory has to count as absent: its
  // expected suffix is the one for an unset or empty HOME.
  const std::string bad_utf8 = "/home/\xff";
  // The first variable wins and is used as it stands; without it the base is the runtime
  // directory, then TMPDIR, then /tmp, and an empty value counts as unset. The suffix depends on
  // HOME alone: "/home/alice" gives 13a54afa under each base.
  const struct {
    std::optional<std::string> signin_dir, runtime, tmpdir, home;
    std::string expected;
  } cases[] = {
      {"/x/my signin", "/run/user/1", "/t", "/home/alice", "/x/my signin"},
      {"", "/run/user/1", "/t", "/home/alice", "/run/user/1/vemla-signin-13a54afa"},
      {std::nullopt, "/run/user/1/", "/t", "a", "/run/user/1/vemla-signin-8601ec8c"},
      {std::nullopt, "", "/t", "/home/alice", "/t/vemla-signin-13a54afa"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/alice", "/tmp/vemla-signin-13a54afa"},
      {std::nullopt, std::nullopt, "", "/home/alice", "/tmp/vemla-signin-13a54afa"},
      {std::nullopt, "/r", "/t", std::nullopt, "/r/vemla-signin-84222325"},
      {std::nullopt, "/r", "/t", bad_utf8, "/r/vemla-signin-84222325"},
      {std::nullopt, "/r", "/t", "", "/r/vemla-signin-84222325"},
      {std::nullopt, "/r", "/t", "/home/\xd8\xac\xd8\xa7\xd9\x86", "/r/vemla-signin-c9e9886c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The four overrides live until the end of the iteration, so they cover the call below and one
    // case does not leak into the next.
    ScopedEnv a("VEMLA_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.runtime), t("TMPDIR", c.tmpdir),
        h("HOME", c.home);
    EXPECT_EQ(signin_dir(), fs::path(c.expected));
  }
  // The hash of the empty string is the suffix expected above when there is no usable home.
  EXPECT_EQ(signin_dir_hash(""), 0x84222325u);
}

// --- the lock ---------------------------------------------------------------

TEST(DeviceLock, HoldsTheFileUntilReleasedOnEveryPath) {
  TempDir tmp;
  // The test creates neither level itself, so the acquire has to make both.
  const fs::path dir = tmp.path() / "a" / "b";
  const fs::path lock_path = dir / "device.lock";
  {
    LockOutcome first = acquire_device_lock(dir, 3s);
    ASSERT_TRUE(first.held()) << first.error;
    EXPECT_EQ(signin_test::read_file(lock_path), std::to_string(::getpid()) + "\n");
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // Within one process a second job contends like another process.
    const auto start = std::chrono::steady_clock::now();
    LockOutcome second = acquire_device_lock(dir, 200ms);
    EXPECT_EQ(second.kind, LockOutcome::Kind::TimedOut);
    EXPECT_GE(seconds_since(start), 0.2);
    EXPECT_LT(seconds_since(start), 1.0);

    // Ownership goes with the move. The emptied guard must report that it holds nothing, and its
    // destructor must not delete the file the new guard answers for.
    DeviceLockGuard moved = std::move(first.guard);
    EXPECT_FALSE(first.guard.held());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(fs::exists(lock_path));
  }  // the moved guard ends here
  EXPECT_FALSE(fs::exists(lock_path));

  LockOutcome again = acquire_device_lock(dir, 3s);
  ASSERT_TRUE(again.held());
  // An explicit release empties the guard at once, although the object stays in scope.
  release_device_lock(again.guard);
  EXPECT_FALSE(again.guard.held());
  EXPECT_FALSE(fs::exists(lock_path));
  // A second release of the same guard touches nobody else's lock.
  LockOutcome third = acquire_device_lock(dir, 3s);
  ASSERT_TRUE(third.held());
  // The file at this path now belongs to third, so a release that went by the path alone would
  // delete it.
  release_device_lock(again.guard);
  EXPECT_TRUE(fs::exists(lock_path));
}

TEST(DeviceLock, OnlyALockOlderThanTwentySecondsIsStale) {
  // The last two columns bound the measured wait in seconds. The 21 s file is already stale and
  // must be taken almost at once, while the others show when waiting does or does not help.
  const struct {
    double age_seconds;
    std::chrono::milliseconds timeout;
    bool taken;
    double min_wait, max_wait;
  } cases[] = {
      {21, 3s, true, 0, 0.5},
      // The age is judged again at every poll: 19 s old turns stale after
      // one more second of waiting, 16 s old outlasts a 3 s wait.
      {19, 3s, true, 0.95, 2.0},
      {16, 3s, false, 3.0, 4.0},
      {-60, 300ms, false, 0.3, 1.0},  // a time in the future is never stale
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_seconds);
    TempDir tmp;
    fs::create_directories(tmp.path());
    const fs::path lock_path = tmp.path() / "device.lock";
    signin_test::write_file(lock_path, "99999\n");
    // The offset counts from now, so the sign is turned round: age 19 puts the modification time
    // 19 s back, and age -60 puts it a minute ahead.
    signin_test::set_mtime_offset(lock_path, -c.age_seconds);
    const auto start = std::chrono::steady_clock::now();
    LockOutcome lock = acquire_device_lock(tmp.path(), c.timeout);
    const double waited = seconds_since(start);
    EXPECT_EQ(lock.held(), c.taken) << lock.error;
    if (!c.taken) {
      EXPECT_EQ(lock.kind, LockOutcome::Kind::TimedOut);
    }
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LT(waited, c.max_wait);
    // A takeover must leave our own process id in the file, and a time-out must leave the planted
    // text as it was.
    EXPECT_EQ(signin_test::read_file(lock_path), c.taken ? std::to_string(::getpid()) + "\n" : "99999\n");
  }
}

// A stale lock that cannot be deleted (here a directory by its name, which
// unlink refuses) leaves the caller waiting out its time-out, not spinning.
TEST(DeviceLock, StaleLockThatCannotBeDeletedEndsAtTheTimeOut) {
  TempDir tmp;
  const fs::path lock_path = tmp.path() / "device.lock";
  fs::create_directories(lock_path);
  // Set after the directory is made, since creating it gives it a fresh modification time. At 60 s
  // it is well past the 20 s limit, so only the failed deletion keeps the lock from being taken.
  signin_test::set_mtime_offset(lock_path, -60);
  const auto start = std::chrono::steady_clock::now();
  LockOutcome lock = acquire_device_lock(tmp.path(), 300ms);
  EXPECT_EQ(lock.kind, LockOutcome::Kind::TimedOut) << lock.error;
  EXPECT_GE(seconds_since(start), 0.3);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_TRUE(fs::is_directory(lock_path));
}

TEST(DeviceLock, LockOfAKilledProcessIsTakenOverOnceStale) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "signin";
  const fs::path ready = tmp.path() / "ready";
  const pid_t child = signin_test::spawn_lock_holder(dir, ready);
  // Read without any waiting, so the helper must return only once the child holds the lock and has
  // said so.
  ASSERT_EQ(signin_test::read_file(ready), "held");
  ::kill(child, SIGKILL);
  signin_test::wait_child(child);
  // SIGKILL gives the child no chance to run destructors, so its lock file stays behind with its
  // process id in it.
  ASSERT_EQ(signin_test::read_file(dir / "device.lock"), std::to_string(child) + "\n");

  // That the holder is dead does not help the caller: with a recent modification time the lock
  // still counts as held.
  EXPECT_EQ(acquire_device_lock(dir, 200ms).kind, LockOutcome::Kind::TimedOut) << "a fresh lock is respected";
  // Half a second past the limit, so the next acquire succeeds within its 200 ms instead of having
  // to wait for the file to age.
  signin_test::set_mtime_offset(dir / "device.lock", -20.5);
  LockOutcome lock = acquire_device_lock(dir, 200ms);
  ASSERT_TRUE(lock.held()) << lock.error;
  EXPECT_EQ(signin_test::read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
}

TEST(DeviceLock, SixteenProcessesNeverHoldItTogether) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "signin";
  std::vector<pid_t> children;
  for (int i = 0; i < stress_processes; ++i)
    children.push_back(spawn_lock_child("stress", dir, tmp.path() / ("spans-" + std::to_string(i))));
  for (int i = 0; i < stress_processes; ++i) {
    // A child's file is read only after that child has ended, when its spans are complete.
    const int status = signin_test::wait_child(children[i]);
    EXPECT_EQ(status, 0) << signin_test::read_file(tmp.path() / ("spans-" + std::to_string(i)));
  }
  struct Span {
    std::int64_t start, end;
    int process;
  };
  std::vector<Span> spans;
  for (int i = 0; i < stress_processes; ++i) {
    std::ifstream in(tmp.path() / ("spans-" + std::to_string(i)));
    // The loop overwrites start and end only, so each span pushed from this file keeps the process
    // number i.
    Span s{0, 0, i};
    while (in >> s.start >> s.end) spans.push_back(s);
  }
  // Each child must deliver all its rounds. Without this count, children that never got the lock
  // would leave nothing to compare and the test would pass.
  ASSERT_EQ(spans.size(), static_cast<std::size_t>(stress_processes * stress_rounds));
  // Once sorted by start, comparing neighbours is enough: if each span begins after the one before
  // it ended, no two spans overlap.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  int handovers = 0;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // Spans 10 to 20 and 21 to 30 pass, while 10 to 20 and 15 to 30 fail. Equal times fail as
    // well, since the comparison is strict.
    ASSERT_GT(spans[i].start, spans[i - 1].end)
        << "processes " << spans[i - 1].process << " and " << spans[i].process << " held the lock together";
    // Adds one when the lock went to a different process. The total is only recorded, because how
    // often that happens is up to the scheduler.
    handovers += spans[i].process != spans[i - 1].process;
  }
  RecordProperty("handovers_between_processes", handovers);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

// Processes that find the same stale lock at the same moment: only one of
// them may take it over; a slower one must not delete the lock that the
// faster one has just made.
TEST(DeviceLock, AStaleLockIsTakenOverByOneProcessOnly) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "signin";
  fs::create_directories(dir);
  constexpr int kRounds = 6, kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    { std::ofstream(dir / "device.lock") << "999999\n"; }
    // Each round plants a new lock file and ages it again, since the winner of the previous round
    // replaced the old one.
    signin_test::set_mtime_offset(dir / "device.lock", -60);
    // One start time for all eight children, 150 ms ahead, leaves time to spawn them before they
    // compete for the stale file.
    const std::int64_t start_at = signin_test::monotonic_nanos() + 150'000'000;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i)
      children.push_back(spawn_lock_child("takeover", dir, tmp.path() / ("span-" + std::to_string(i)), start_at));
    struct Span {
      std::int64_t start, end;
    };
    std::vector<Span> spans;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_EQ(signin_test::wait_child(children[i]), 0);
      std::ifstream in(tmp.path() / ("span-" + std::to_string(i)));
      Span s{};
      // Unlike in the stress test, a file without a pair of times is accepted and adds no span, so
      // the number of spans is not fixed.
      if (in >> s.start >> s.end) spans.push_back(s);
    }
    // At least one child must have taken the lock, or the loop below would have nothing to check.
    ASSERT_FALSE(spans.empty());
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < spans.size(); ++i)
      ASSERT_GT(spans[i].start, spans[i - 1].end) << "two processes held the lock together in round " << round;
  }
}

TEST(DeviceLock, FailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // A regular file in the middle of the path makes creating the directory fail even for root,
  // which missing write permission would not.
  signin_test::write_file(tmp.path() / "file", "x");
  LockOutcome lock = acquire_device_lock(tmp.path() / "file" / "signin", 3s);
  EXPECT_EQ(lock.kind, LockOutcome::Kind::Failed);
  EXPECT_NE(lock.error.find("sign-in directory"), std::string::npos) << lock.error;
}

// In the shared temporary folder anyone may create the directory (or a
// symlink by its name) first; such a directory is not used.
TEST(DeviceLock, RefusesADirectoryInTheSharedTemporaryFolderThatIsNotOurs) {
  TempDir base;  // under TMPDIR or /tmp
  // Makes the test's own folder the temporary folder, so that the directories created directly in
  // it fall under the stricter rule.
  ScopedEnv tmpdir("TMPDIR", base.path().string());
  const fs::path elsewhere = base.path() / "target";
  fs::create_directories(elsewhere);
  // A recognisable marker: a read that went through the link would return 42 instead of 0.
  signin_test::write_file(elsewhere / "signed-out-at", "42\n");

  const fs::path link = base.path() / "vemla-signin-link";
  fs::create_directory_symlink(elsewhere, link);
  const fs::path foreign = base.path() / "vemla-signin-foreign";
  fs::create_directories(foreign);
  signin_test::write_file(foreign / "signed-out-at", "42\n");
  // Only root can give a directory away. For other users the foreign-owner case is left out and a
  // note is printed below.
  const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    fs::path dir;
    std::string reason;
  };
  std::vector<Case> cases{{link, "symbolic link"}};
  if (can_chown) cases.push_back({foreign, "another user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    LockOutcome lock = acquire_device_lock(c.dir, 3s);
    EXPECT_EQ(lock.kind, LockOutcome::Kind::Failed);
    EXPECT_NE(lock.error.find(c.reason), std::string::npos) << lock.error;
    // Neither marker call reports an error here: the read answers 0 although a marker with 42 is
    // present, and the write must change nothing, which the checks after the loop confirm.
    EXPECT_EQ(read_signed_out_at(c.dir), 0);
    write_signed_out_at(c.dir);
  }
  EXPECT_FALSE(fs::exists(elsewhere / "device.lock"));
  EXPECT_EQ(signin_test::read_file(elsewhere / "signed-out-at"), "42\n");
  EXPECT_EQ(signin_test::read_file(foreign / "signed-out-at"), "42\n");
  if (!can_chown) std::printf("note: not root, the foreign-owner case was not run\n");

  // Outside the shared temporary folder the user's own symlink is followed.
  if (::access("/var/tmp", W_OK) == 0) {
    // Declared before the lock, so the lock is released first and the folder holding the link goes
    // afterwards.
    TempDir own("/var/tmp");
    const fs::path own_link = own.path() / "signin";
    fs::create_directory_symlink(elsewhere, own_link);
    // This is the target that was refused above, so the difference lies in where the link is, not
    // in what it points to.
    EXPECT_EQ(read_signed_out_at(own_link), 42);
    LockOutcome lock = acquire_device_lock(own_link, 3s);
    EXPECT_TRUE(lock.held()) << lock.error;
  }
}

TEST(DeviceLock, LockAndMarkerFilesAreNeverFollowedThroughASymlink) {
  TempDir tmp;
  const fs::path target = tmp.path() / "victim";
  // The content is a valid marker on purpose: if the link were followed, the read below would
  // return 77.
  signin_test::write_file(target, "77\n");
  fs::create_symlink(target, tmp.path() / "device.lock");
  fs::create_symlink(target, tmp.path() / "signed-out-at");

  // A link by the lock's name counts as a lock someone holds. As it is fresh, the caller waits out
  // its time and creates nothing through it.
  EXPECT_EQ(acquire_device_lock(tmp.path(), 100ms).kind, LockOutcome::Kind::TimedOut);
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
  write_signed_out_at(tmp.path());
  EXPECT_EQ(signin_test::read_file(target), "77\n");
}

// --- a lock held for long ----------------------------------------------------
// A job may work under the lock for longer than the stale age (the keyring's
// unlock prompt alone may take 60 s). These tests wait in real time, so CTest
// runs each of them as a test of its own beside the others.

double wall_seconds() {
  // File modification times are on the real-time clock, so ages have to be computed from it and
  // not from the steady clock.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The file's modification time in wall-clock seconds, or nothing.
std::optional<double> mtime_seconds(const fs::path& path) {
  struct stat st {};
  // Looks at the entry itself without following a link. A missing file gives no value, which lets
  // the sampler skip the moment when the lock changes hands.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

TEST(HeldLock, ALiveHolderOfThirtySecondsIsNotTakenOver) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "signin";
  const fs::path ready = tmp.path() / "ready";
  // The child works for 30 s, longer than the 20 s stale age, so only its refreshes can keep the
  // waiting parent from taking over.
  const pid_t child = signin_test::spawn_lock_holder(dir, ready, 30'000);
  ASSERT_EQ(signin_test::read_file(ready), "held");
  const std::int64_t waiting_from = signin_test::monotonic_nanos();

  // The lock file's age as the other applications see it, while we wait.
  std::atomic<bool> waiting{true};
  // A plain double is enough: the sampler thread alone touches it until the join, and the parent
  // reads it after that.
  double oldest = 0;
  std::thread sampler([&] {
    while (waiting) {
      if (auto mtime = mtime_seconds(dir / "device.lock")) oldest = std::max(oldest, wall_seconds() - *mtime);
      std::this_thread::sleep_for(100ms);
    }
  });
  // 45 s leaves a margin of about 15 s beyond the holder's work, so a time-out here means the
  // release was not noticed.
  LockOutcome lock = acquire_device_lock(dir, 45s);
  const std::int64_t acquired_at = signin_test::monotonic_nanos();
  // The thread is stopped and joined before the first assertion that can leave the test, because
  // destroying a joinable std::thread ends the whole program.
  waiting = false;
  sampler.join();
  ASSERT_TRUE(lock.held()) << lock.error;
  // The child has to exit before its report is read, or the file might not be complete.
  ASSERT_EQ(signin_test::wait_child(child), 0);

  std::int64_t released_at = 0;
  int intact = 0;
  // Both values start at 0, so a missing or empty report fails the check on intact.
  std::ifstream(tmp.path() / "ready.done") >> released_at >> intact;
  EXPECT_EQ(intact, 1) << "the holder's lock file was replaced while it held the lock";
  EXPECT_GT(acquired_at, released_at) << "the lock was taken while its holder still worked under it";
  const double waited = (acquired_at - waiting_from) / 1e9;
  // The child had the lock shortly before the parent began to count, so the wait may fall a little
  // short of 30 s.
  EXPECT_GE(waited, 29.0);
  // With regular refreshes the file never gets much older than one interval; the 2 s allow for
  // scheduling and for the sampling step.
  EXPECT_LT(oldest, std::chrono::duration<double>(device_lock_refresh_every).count() + 2.0);
  std::printf("waited %.2f s for a holder of 30 s; its lock file was at most %.2f s old\n", waited, oldest);
  RecordProperty("oldest_lock_file_ms", static_cast<int>(oldest * 1000));
}

TEST(HeldLock, AKilledHoldersLockIsTakenOverOnceItAgesPastTwentySeconds) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "signin";
  const fs::path ready = tmp.path() / "ready";
  const pid_t child = signin_test::spawn_lock_holder(dir, ready);
  ASSERT_EQ(signin_test::read_file(ready), "held");
  const auto taken_mtime = mtime_seconds(dir / "device.lock");
  ASSERT_TRUE(taken_mtime);
  // Long enough for the holder to have refreshed its lock at least once.
  std::this_thread::sleep_for(device_lock_refresh_every + 2s);
  const auto last_mtime = mtime_seconds(dir / "device.lock");
  ASSERT_TRUE(last_mtime);
  // The modification time must move forward while the holder lives; a file written only once would
  // show a difference of 0.
  EXPECT_GT(*last_mtime - *taken_mtime, 4.0) << "the live holder did not refresh its lock";
  ::kill(child, SIGKILL);
  signin_test::wait_child(child);
  const double killed_at = wall_seconds();

  // The timeout exceeds the 20 s a dead holder's file needs to become stale, so the call can wait
  // through the ageing by itself.
  LockOutcome lock = acquire_device_lock(dir, 30s);
  const double taken_at = wall_seconds();
  ASSERT_TRUE(lock.held()) << lock.error;
  EXPECT_EQ(signin_test::read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
  // Stale means older than 20 s by the last refresh, and not much more.
  const double age = taken_at - *last_mtime;
  // The age counts from the last refresh seen, not from the kill. The upper bound allows 1.5 s for
  // polling and scheduling.
  EXPECT_GT(age, 20.0);
  EXPECT_LT(age, 21.5);
  std::printf("taken over %.2f s after the kill, when the lock file was %.2f s old\n", taken_at - killed_at, age);
}

// The refresher works on the descriptor of the file it created and the
// release deletes only that file: a lock file by the same name that replaced
// it is someone else's and stays as it is.
TEST(HeldLock, RefreshAndReleaseLeaveAFileThatReplacedTheLockAlone) {
  TempDir tmp;
  const fs::path lock_path = tmp.path() / "device.lock";
  LockOutcome lock = acquire_device_lock(tmp.path(), 3s);
  ASSERT_TRUE(lock.held()) << lock.error;
  // Removes only the name: the guard still counts as holding, and the file written next is a
  // different one at the same path.
  ASSERT_TRUE(fs::remove(lock_path));
  signin_test::write_file(lock_path, "4242\n");
  signin_test::set_mtime_offset(lock_path, -10);
  std::this_thread::sleep_for(device_lock_refresh_every + 1s);
  // Left alone, the file is now 10 s plus the whole sleep old; a refresh that went by path would
  // have brought its age back to near zero.
  EXPECT_GT(wall_seconds() - *mtime_seconds(lock_path), 15.0) << "the refresh touched the file that replaced ours";
  release_device_lock(lock.guard);
  // The guard gives up its hold even though there was no file of its own left to delete.
  EXPECT_FALSE(lock.guard.held());
  EXPECT_EQ(signin_test::read_file(lock_path), "4242\n");
}

// --- the signed-out marker ---------------------------------------------------

// Reading and writing the marker must not wait for a writer or a reader of a
// FIFO by its name: the focus check and the watcher would hang on it.
TEST(SignedOutMarker, AFifoByItsNameNeitherReadsNorBlocks) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "signed-out-at";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
  write_signed_out_at(tmp.path());
  EXPECT_LT(seconds_since(start), 1.0);
  // The write must not replace the FIFO with a regular file either.
  EXPECT_TRUE(fs::is_fifo(marker));
}

TEST(SignedOutMarker, ReadsOneSignedDecimalOrZero) {
  // One optional sign and decimal digits, with white space allowed at the ends only. Anything else
  // reads as 0 as a whole: "42x" does not give 42, and a number too large for 64 bits is not
  // clamped to the maximum.
  const struct {
    std::string text;
    std::int64_t value;
  } cases[] = {
      {" 42\n", 42},
      {"-5", -5},
      {"+7\n", 7},
      {"\t9223372036854775807 ", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"\xc2\xa0" "12\xe3\x80\x80", 12},  // Unicode white space is trimmed too
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"  \n", 0},
      {"12345678901234567890", 0},
      {"+-5", 0},
      {"4 2", 0},
      {"42x", 0},
      {"0x10", 0},
      {"\xff" "42", 0},
  };
  TempDir tmp;
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0) << "no marker file";
  EXPECT_EQ(read_signed_out_at(tmp.path() / "missing"), 0) << "no directory";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    signin_test::write_file(tmp.path() / "signed-out-at", c.text);
    EXPECT_EQ(read_signed_out_at(tmp.path()), c.value);
  }
}

TEST(SignedOutMarker, OnlyGrows) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A stored value ahead of the clock is raised by one, so 9000000000000 becomes 9000000000001.
  // One in the past gives way to the current time, as do unreadable text and the largest value,
  // which has no successor.
  const struct {
    std::optional<std::string> before;
    std::optional<std::int64_t> exactly;  // else: the clock
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"9000000000000\n", 9000000000001},
      {"1700000000000\n", std::nullopt},
      {"garbage", std::nullopt},
      {std::to_string(max), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(none)"));
    TempDir tmp;
    // When there is no earlier marker neither level exists, so the write has to create the
    // directories as well.
    const fs::path dir = tmp.path() / "new" / "dir";
    if (c.before) {
      fs::create_directories(dir);
      signin_test::write_file(dir / "signed-out-at", *c.before);
    }
    // The two readings enclose the write, so a value taken from the clock can be checked without a
    // tolerance.
    const std::int64_t before = now_millis();
    write_signed_out_at(dir);
    const std::int64_t after = now_millis();
    const std::string text = signin_test::read_file(dir / "signed-out-at");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::int64_t value = read_signed_out_at(dir);
    // The file must hold exactly the plain decimal and one newline, not merely something the
    // reader accepts.
    EXPECT_EQ(text, std::to_string(value) + "\n");
    if (c.exactly) {
      EXPECT_EQ(value, *c.exactly);
    } else {
      EXPECT_GE(value, before);
      EXPECT_LE(value, after);
    }
  }
}

TEST(NowMillis, IsTheWallClockInMilliseconds) {
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The two clocks are read one after the other, so a small difference is allowed.
  EXPECT_LE(std::abs(now_millis() - system), 50);
}

}  // namespace
