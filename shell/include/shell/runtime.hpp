// The task runtime: a worker pool for task bodies and a separate pool for
// blocking jobs, so that a task waiting for a job can never starve the pool
// that would run it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace shell {

class ThreadPool;

class AsyncRuntime {
public:
  AsyncRuntime(std::size_t workers, std::size_t blocking);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> job);

private:
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
};

AsyncRuntime& shared_async_runtime();

// Starts a task body on the worker pool and returns at once.
void spawn_async_task(std::function<void()> task);

struct JobError {
  std::string message = "did not run to its end";
};

// Runs f on the blocking pool and waits for its result. A job that throws did
// not run to its end.
template <class F>
auto run_blocking_job(F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, JobError> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  using Out = std::expected<R, JobError>;
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  try {
    shared_async_runtime().spawn_blocking([promise, fn = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value(Out{});
        } else {
          promise->set_value(Out{fn()});
        }
      } catch (...) {
        promise->set_value(std::unexpected(JobError{}));
      }
    });
  } catch (...) {
    return std::unexpected(JobError{});
  }
  return future.get();
}

} // namespace shell
