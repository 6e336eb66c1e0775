#include "shared_signin/device_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <algorithm>

#include "fd_io.hpp"
#include "text.hpp"

namespace shared_signin {
namespace fs = std::filesystem;

namespace {

constexpr const char* lock_file_name = "device.lock";
constexpr const char* marker_file_name = "signed-out-at";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path system_temp_dir() {
  std::string tmp = env_or_empty("TMPDIR");
  // An empty TMPDIR would turn the directory into a path relative to the
  // working directory, which no two applications share.
  return tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
}

bool lies_under(const fs::path& path, const fs::path& base) {
  if (!path.is_absolute() || !base.is_absolute()) return false;
  const fs::path p = path.lexically_normal();
  const fs::path b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // the trailing "" of "/tmp/"
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

bool in_shared_temp(const fs::path& dir) {
  return lies_under(dir, fs::path("/tmp")) || lies_under(dir, system_temp_dir());
}

// In a shared temporary folder anyone may have made the directory first
// (or planted a symlink there); such a directory must not be used. Returns
// the reason, or an empty text when the directory may be used.
std::string shared_temp_refusal(const fs::path& dir) {
  if (!in_shared_temp(dir)) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return "cannot inspect the sign-in directory " + dir.string() + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "the sign-in directory " + dir.string() + " is a symbolic link in a shared temporary folder";
  if (!S_ISDIR(st.st_mode)) return "the sign-in directory " + dir.string() + " is not a directory";
  if (st.st_uid != ::geteuid()) return "the sign-in directory " + dir.string() + " belongs to another user";
  return {};
}

std::int64_t wall_clock_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t parse_marker(std::string_view text) {
  text = detail::trim_white_space(text);
  bool plus = false;
  if (!text.empty() && text.front() == '+') {
    plus = true;
    text.remove_prefix(1);
  }
  if (text.empty() || (plus && text.front() == '-')) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::uint32_t signin_dir_hash(std::string_view bytes) {
  std::uint32_t h = 0x84222325u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x1B3u;
  }
  return h;
}

fs::path signin_dir() {
  if (std::string dir = env_or_empty("VEMLA_SIGNIN_DIR"); !dir.empty()) return fs::path(dir);
  std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
  const fs::path base = runtime.empty() ? system_temp_dir() : fs::path(runtime);
  const char* home = std::getenv("HOME");
  std::string_view hashed = home && detail::is_valid_utf8(home) ? std::string_view(home) : std::string_view();
  char name[32];
  std::snprintf(name, sizeof name, "vemla-signin-%08x", static_cast<unsigned>(signin_dir_hash(hashed)));
  return base / name;
}

// The open descriptor of a held lock file and the thread that keeps its
// modification time fresh. The refresh goes through the descriptor, never the
// path: should the file ever be replaced, the new one belongs to someone else.
struct DeviceLockGuard::Keeper {
  int fd = -1;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  explicit Keeper(int lock_fd) : fd(lock_fd) {}

  void start() {
    thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!wake.wait_for(lock, device_lock_refresh_every, [this] { return stopping; }))
        ::futimens(fd, nullptr);  // now; a failure leaves the lock to age
    });
  }

  ~Keeper() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

DeviceLockGuard::DeviceLockGuard() = default;

DeviceLockGuard::DeviceLockGuard(fs::path lock_path, std::unique_ptr<Keeper> keeper)
    : path_(std::move(lock_path)), held_(true), keeper_(std::move(keeper)) {}

DeviceLockGuard::DeviceLockGuard(DeviceLockGuard&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)), keeper_(std::move(other.keeper_)) {}

DeviceLockGuard& DeviceLockGuard::operator=(DeviceLockGuard&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

DeviceLockGuard::~DeviceLockGuard() { release_device_lock(*this); }

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void release_device_lock(DeviceLockGuard& guard) {
  if (!guard.held_) return;
  guard.held_ = false;
  std::unique_ptr<DeviceLockGuard::Keeper> keeper = std::move(guard.keeper_);
  if (!keeper) {
    ::unlink(guard.path_.c_str());
    return;
  }
  // Only our own file is deleted: had our lock been taken over (a holder
  // stopped for longer than the stale age, a wall clock that jumped), the file
  // by that name is the new holder's. Takeovers delete under an flock of the
  // directory, so under it the check and the delete cannot be split by one.
  // Takeovers hold that flock for a moment only; the wait for it is bounded
  // all the same, and past it the check is made without it.
  struct stat ours {}, named {};
  if (::fstat(keeper->fd, &ours) == 0) {
    const int dir_fd = ::open(guard.path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int tries = 0; dir_fd >= 0 && tries < 200 && ::flock(dir_fd, LOCK_EX | LOCK_NB) != 0; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::lstat(guard.path_.c_str(), &named) == 0 && same_file(ours, named)) ::unlink(guard.path_.c_str());
    if (dir_fd >= 0) ::close(dir_fd);  // also ends the flock
  }
  keeper.reset();
}

namespace {

bool is_stale(const fs::path& lock_path, std::int64_t stale_nanos, bool& gone) {
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0) {
    gone = errno == ENOENT;
    return false;
  }
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A time in the future is never stale: the difference is negative.
  return wall_clock_nanos() - mtime > stale_nanos;
}

// Deletes the lock file when it is stale; true when it is gone. Processes that
// see the same stale file at the same moment would otherwise each delete "it",
// and a slower one would delete the lock that a faster one had just made, so
// that both hold it. The judgement and the delete are therefore made under an
// flock of the directory, which only takeovers use, and the file is judged
// again there. A takeover that finds the directory busy simply waits its turn.
bool remove_stale_lock(const fs::path& dir, const fs::path& lock_path, std::int64_t stale_nanos) {
  bool gone = false;
  if (!is_stale(lock_path, stale_nanos, gone)) return gone;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return false;
  bool removed = false;
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) == 0) {
    gone = false;
    if (is_stale(lock_path, stale_nanos, gone))
      removed = ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
    else
      removed = gone;
    ::flock(dir_fd, LOCK_UN);
  }
  ::close(dir_fd);
  return removed;
}

} // namespace

LockOutcome acquire_device_lock(const fs::path& dir, std::chrono::milliseconds timeout) {
  LockOutcome out;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    out.error = "cannot create the sign-in directory " + dir.string() + ": " + ec.message();
    return out;
  }
  if (std::string refusal = shared_temp_refusal(dir); !refusal.empty()) {
    out.error = std::move(refusal);
    return out;
  }
  ::chmod(dir.c_str(), 0700);

  const auto start = std::chrono::steady_clock::now();
  const fs::path lock_path = dir / lock_file_name;
  const std::int64_t stale_nanos = std::chrono::nanoseconds(device_lock_stale_after).count();
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      detail::write_all(fd, std::to_string(::getpid()) + "\n");
      auto keeper = std::make_unique<DeviceLockGuard::Keeper>(fd);
      try {
        keeper->start();
      } catch (const std::system_error& e) {
        // Unrefreshed, the lock would look stale to others after 20 s while
        // we still work under it.
        keeper.reset();
        ::unlink(lock_path.c_str());
        out.error = std::string("cannot keep the lock file fresh: ") + e.what();
        return out;
      }
      out.kind = LockOutcome::Kind::Held;
      out.guard = DeviceLockGuard(lock_path, std::move(keeper));
      return out;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      out.error = "cannot create the lock file " + lock_path.string() + ": " + std::strerror(errno);
      return out;
    }
    // Retry at once only when the stale file is gone: one that cannot be
    // deleted (a directory by that name, a read-only folder) would otherwise
    // keep the loop spinning past every time-out.
    if (remove_stale_lock(dir, lock_path, stale_nanos)) continue;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      out.kind = LockOutcome::Kind::TimedOut;
      return out;
    }
    std::this_thread::sleep_for(device_lock_poll);
  }
}

std::int64_t read_signed_out_at(const fs::path& dir) {
  if (!shared_temp_refusal(dir).empty()) return 0;
  const fs::path path = dir / marker_file_name;
  // Non-blocking, so that a FIFO by that name cannot hold the caller (the
  // focus check, the watcher, start-up); only a regular file is a marker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!detail::is_valid_utf8(text)) return 0;
  return parse_marker(text);
}

void write_signed_out_at(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!shared_temp_refusal(dir).empty()) return;
  const std::int64_t previous = read_signed_out_at(dir);
  const std::int64_t now = now_millis();
  const std::int64_t value =
      previous == std::numeric_limits<std::int64_t>::max() ? now : std::max(now, previous + 1);
  const fs::path path = dir / marker_file_name;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  detail::write_all(fd, std::to_string(value) + "\n");
  ::close(fd);
}

std::int64_t now_millis() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace shared_signin
