// Self-update: the page hands over an installer in base64 chunks, the
// application writes it to the download folder, launches it by kind and ends.
//
// The logic works on an UpdateSlot and a folder path so that it runs without
// the application; the three command handlers (commands.hpp) only decode the
// invoke, call it and answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace vemla {

inline constexpr std::string_view kStatePoisoned = "state poisoned";
inline constexpr std::string_view kNoDownload = "no download in progress";

// The one download in progress.
struct UpdateState {
  std::optional<std::filesystem::path> path;  // none until the first begin
  std::uint64_t total = 0;                    // 0: unknown
  std::uint64_t received = 0;
};

// The state behind one lock. An exception that escapes while the lock is held
// may have left the state half-changed, so from then on every use answers
// "state poisoned" instead of trusting it.
class UpdateSlot {
public:
  // Runs f(UpdateState&) under the lock. f returns std::expected<T, std::string>;
  // so does with_lock, with "state poisoned" when the slot is (or becomes)
  // poisoned. The exception itself goes no further.
  template <class F>
  auto with_lock(F&& f) -> std::invoke_result_t<F, UpdateState&> {
    using Result = std::invoke_result_t<F, UpdateState&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return Result(std::unexpect, kStatePoisoned);
    try {
      return f(state_);
    } catch (...) {
      poisoned_ = true;
      return Result(std::unexpect, kStatePoisoned);
    }
  }

private:
  std::mutex mutex_;
  bool poisoned_ = false;
  UpdateState state_;
};

// Payload of "vemla://update-progress", keys in this order.
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;

  nlohmann::ordered_json to_json() const;
};

enum class InstallerKind { Exe, Msi, AppImage, Deb };

// "TMPDIR" (else "/tmp") joined with "vemla-update".
std::filesystem::path download_folder();

// The last segment of filename after "/" or "\", reduced to ASCII letters,
// digits, "-", "." and "_", without dots at either end; 1 to 128 bytes, else
// "bad installer name".
std::expected<std::string, std::string> sanitize_installer_name(std::string_view filename);

// The kind by the ASCII-lower-cased ending, checked in the order of the enum.
std::optional<InstallerKind> installer_kind(std::string_view name);

// Standard base64: tab, line feed, carriage return and blank are skipped, the
// first "=" ends decoding, leftover bits are dropped, any other character is
// "bad base64". out must hold base64_decoded_capacity(text.size()) bytes.
std::size_t base64_decoded_capacity(std::size_t text_size);
std::expected<std::size_t, std::string> decode_base64_into(std::string_view text, std::uint8_t* out);
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// -1 for an unknown total; else received/total as a whole percentage, rounded
// half away from zero and capped at 100.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

// The path as text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Creates folder (0700; its parents as needed), refuses it unless it is a
// directory of ours and not a symlink, creates or truncates the installer file
// in it and points the slot at it with received 0.
std::expected<std::filesystem::path, std::string> begin_download(UpdateSlot& slot, const std::filesystem::path& folder,
                                                                 std::string_view filename,
                                                                 std::optional<std::uint64_t> total);

// Decodes one chunk and appends it to the file; the progress after it.
std::expected<UpdateProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data);

// Checks the download's size and launches the installer by kind, not waiting
// for it; the installer's path.
std::expected<std::filesystem::path, std::string> launch_installer(UpdateSlot& slot);

// Ends the application 900 ms from now (status 0).
void exit_after_install(shell::App& app);

// Registers an empty UpdateSlot as application state unless one is registered.
void register_update_slot(shell::App& app);

} // namespace vemla
