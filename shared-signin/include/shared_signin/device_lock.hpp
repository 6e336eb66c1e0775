#pragma once
// The per-user sign-in directory shared by the platform's desktop
// applications: "device.lock" serialises every change of the shared record
// across processes, "signed-out-at" tells every application when the last
// sign-out happened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace shared_signin {

// VEMLA_SIGNIN_DIR when set and not empty; otherwise XDG_RUNTIME_DIR (or the
// system temporary folder) joined with "vemla-signin-" and the FNV-1a hash of
// HOME. Creates nothing.
std::filesystem::path signin_dir();

// The 32-bit FNV-1a hash used in the directory name (offset 0x84222325,
// prime 0x1B3).
std::uint32_t signin_dir_hash(std::string_view bytes);

struct LockOutcome;

// Holds "device.lock" while alive; releasing (or destroying) a held guard
// deletes the file. While held, a thread of the guard keeps the file's
// modification time fresh, so that only the lock of a holder that died ever
// looks stale to the other applications.
class DeviceLockGuard {
 public:
  DeviceLockGuard();
  DeviceLockGuard(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard& operator=(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;
  ~DeviceLockGuard();

  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend void release_device_lock(DeviceLockGuard& guard);
  friend LockOutcome acquire_device_lock(const std::filesystem::path& dir, std::chrono::milliseconds timeout);
  struct Keeper;
  DeviceLockGuard(std::filesystem::path lock_path, std::unique_ptr<Keeper> keeper);
  std::filesystem::path path_;
  bool held_ = false;
  std::unique_ptr<Keeper> keeper_;
};

struct LockOutcome {
  enum class Kind { Held, TimedOut, Failed };
  Kind kind = Kind::Failed;
  DeviceLockGuard guard;  // held only when kind is Held
  std::string error;      // the reason when kind is Failed

  bool held() const { return kind == Kind::Held; }
};

// A lock file older than this (by its modification time) was left behind by
// a process that died and is taken over.
inline constexpr std::chrono::seconds device_lock_stale_after{20};
inline constexpr std::chrono::milliseconds device_lock_poll{40};
// How often a holder touches its lock file: a quarter of the stale age, so a
// holder whose refresher runs late (a loaded machine) still has three more
// chances before anyone may judge its lock stale.
inline constexpr std::chrono::seconds device_lock_refresh_every{5};

// Every caller passes 3 s.
LockOutcome acquire_device_lock(const std::filesystem::path& dir, std::chrono::milliseconds timeout);
void release_device_lock(DeviceLockGuard& guard);

// The signed-out marker; 0 when missing or unreadable.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);
// Writes max(now, previous + 1) so the marker only grows; errors are ignored.
void write_signed_out_at(const std::filesystem::path& dir);

// Wall clock in Unix milliseconds; 0 before 1970.
std::int64_t now_millis();

}  // namespace shared_signin
