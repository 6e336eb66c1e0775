#pragma once
// The shared sign-in record (platform user id and refresh token) and the one
// secret-store entry that holds it, shared by every desktop application of
// the platform. Reads take no lock; every change is made under the device
// lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shared_signin {

// The platform's domain "vemla.io" with its labels reversed, then
// ".desktop.signin": the same in every desktop application of the platform.
inline constexpr std::string_view signin_vault_service = "io.vemla.desktop.signin";
inline constexpr std::string_view signin_vault_account = "shared";
// Secret Service layout: schema name, lookup attributes and item label.
inline constexpr std::string_view signin_vault_schema = "org.freedesktop.Secret.Generic";
inline constexpr std::string_view signin_vault_label = "Vemla desktop sign-in";

struct VaultIds {
  std::string service;
  std::string account;
};

VaultIds vault_ids();

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;        // 1 to 64 bytes of [A-Za-z0-9_-]
  std::string refresh_token;  // 16 to 4096 bytes of [A-Za-z0-9+-./=_~]
  std::int64_t updated_at = 0;

  bool operator==(const SharedRecord&) const = default;
};

// An open connection to the Secret Service for one entry. Every operation
// opens its own and releases it when done.
class VaultEntry {
 public:
  struct Impl;
  explicit VaultEntry(std::unique_ptr<Impl> impl);
  VaultEntry(VaultEntry&&) noexcept;
  VaultEntry& operator=(VaultEntry&&) noexcept;
  ~VaultEntry();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Errors are the secret store's own texts (never a secret).
std::expected<VaultEntry, std::string> open_vault_entry(const VaultIds& ids);

// A record; no record (absent entry, or a stored text that is not a valid
// record); or the store error's text. A locked collection is an error, never
// "no record": the desktop's unlock prompt is shown first. When the store
// holds several items for the entry (other layouts, other collections), the
// valid record with the highest updated_at is the one read.
std::expected<std::optional<SharedRecord>, std::string> read_shared_record(const VaultIds& ids);

// The stored text's own rules: the object form (keys in any order, unknown
// keys skipped, a repeated known key refused, updated_at optional) or the
// array form of 3 or 4 elements; then the field rules.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

// v 1 and updated_at now_millis(), or nothing when a value breaks its rule.
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);

// Compact JSON, keys in the order v, user_id, refresh_token, updated_at.
std::string shared_record_to_json(const SharedRecord& record);

// The largest text vault_store sends. The records the applications write are
// about 4.2 KiB at most (a 4,096-byte token). A message past the bus's limit
// (dbus-daemon's default is 32 MiB) makes the bus end the sender's connection,
// which every later call of the process then finds closed, and GDBus may end
// the process itself. 1 MiB is far from both.
inline constexpr std::size_t vault_text_max_bytes = std::size_t{1} << 20;

// Creates or replaces the entry's secret; afterwards the store holds exactly
// one item for the service and account, whatever layout or collection the
// others had. A text longer than vault_text_max_bytes is a store error, and
// nothing is sent then. Called under the device lock.
std::expected<void, std::string> vault_store(const VaultIds& ids, std::string_view text);

// Deletes every matching item; done also when there is none. Never done while
// an item stays (a locked collection or a dismissed prompt is an error).
std::expected<void, std::string> vault_delete(const VaultIds& ids);

// True when any byte lies outside the refresh token's character set.
bool has_bad_token_char(std::string_view bytes);

}  // namespace shared_signin
