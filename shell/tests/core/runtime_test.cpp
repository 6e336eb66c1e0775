/*
 * Checks that a blocking job hands its caller a value or an error, and that spawned tasks still
 * finish under load and after exceptions. Spawned tasks report through a promise, and the timed
 * wait turns a stall into a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "shell/runtime.hpp"

namespace {

TEST(Runtime, BlockingJobGivesItsValueOrDidNotRunToItsEnd) {
  auto value = shell::run_blocking_job([] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = shell::run_blocking_job([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "did not run to its end");

  bool ran = false;
  auto void_job = shell::run_blocking_job([&ran] { ran = true; });
  EXPECT_TRUE(void_job);
  EXPECT_TRUE(ran);
}

// More tasks than there are workers, each waiting for a blocking job: the jobs
// run on their own pool, so every task finishes.
TEST(Runtime, TasksWaitingForJobsDoNotStarveThePool) {
  constexpr int kTasks = 64;
  std::atomic<int> done{0};
  std::promise<void> all;
  auto finished = all.get_future();
  for (int i = 0; i < kTasks; ++i) {
    shell::spawn_async_task([&, i] {
      auto r = shell::run_blocking_job([i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return i;
      });
      // Just the task that brings the count to 64 sets the promise, as a second set_value would
      // throw. One missing or wrong result leaves it unset.
      if (r && *r == i && ++done == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.load(), kTasks);
}

TEST(Runtime, ThrowingTaskDoesNotTakeAWorkerDown) {
  std::promise<void> after;
  auto f = after.get_future();
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, hence the 4: 8 threads give 20 throwing tasks, 0 gives 12.
  // A handler for std::exception alone would miss the thrown int.
  for (unsigned i = 0; i < 2 * (n ? n : 4) + 4; ++i) shell::spawn_async_task([] { throw 1; });
  shell::spawn_async_task([&] { after.set_value(); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
