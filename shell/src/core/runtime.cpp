/*
 * Runs tasks on fixed sets of threads. AsyncRuntime owns two ThreadPools, so jobs that block
 * occupy their own threads and not those of ordinary tasks. In each pool the threads take work in
 * order from one queue guarded by a mutex, and spawn_async_task feeds one process-wide runtime.
 */
#include "shell/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class ThreadPool {
public:
  explicit ThreadPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~ThreadPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void push(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

private:
  void loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // A stopping worker leaves only once the queue is empty, so the destructor's joins wait
        // for work already queued.
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // A task body that throws must not take the worker down with it.
      try {
        // Runs outside the lock, so a task may push more work.
        f();
      } catch (...) {
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking)
    : workers_(std::make_unique<ThreadPool>(workers)), blocking_(std::make_unique<ThreadPool>(blocking)) {}
// Defined here because unique_ptr needs the complete ThreadPool to delete it.
AsyncRuntime::~AsyncRuntime() = default;
void AsyncRuntime::spawn(std::function<void()> task) { workers_->push(std::move(task)); }
void AsyncRuntime::spawn_blocking(std::function<void()> job) { blocking_->push(std::move(job)); }

AsyncRuntime& shared_async_runtime() {
  // Never destroyed: detached tasks may still run while static destructors do.
  static AsyncRuntime* runtime = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 4;
    // 2 cores give 4 workers, 12 give 12.
    return new AsyncRuntime(n < 4 ? 4 : n, 16);
  }();
  return *runtime;
}

void spawn_async_task(std::function<void()> task) { shared_async_runtime().spawn(std::move(task)); }

} // namespace shell
