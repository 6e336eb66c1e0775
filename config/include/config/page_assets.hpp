// The application's own pages, compiled in as Brotli streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace config {

struct AssetEntry {
  std::string_view key;                // "/" and the path inside the front-end folder
  std::span<const std::uint8_t> bytes;  // one Brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const shell::CspHash> hashes;
};

// Refers to constant data only; copying it copies the references. Immutable, so
// calls may overlap; every lookup decodes anew with a decoder of its own.
class PageAssets final : public shell::Assets {
public:
  explicit PageAssets(std::span<const AssetEntry> table, std::span<const shell::CspHash> shared_hashes = {},
                      std::span<const PageHashes> page_hashes = {})
      : table_(table), shared_hashes_(shared_hashes), page_hashes_(page_hashes) {}

  void on_setup(shell::App&) const override {}
  // The decoded entry whose key equals `key` byte for byte; nothing when no key
  // matches or the stored stream is damaged or cut short.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_entries() const override;
  std::vector<shell::CspHash> hashes_for(std::string_view key) const override;

private:
  std::span<const AssetEntry> table_;
  std::span<const shell::CspHash> shared_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The built-in table: "/index.html", the placeholder page.
PageAssets make_page_assets();

// Decodes one Brotli stream through 4,096-byte windows; nothing on any error or
// when the stream ends early.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream);

} // namespace config
