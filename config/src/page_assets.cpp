// The embedded page assets and their Brotli decoding.
#include "config/page_assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

extern const std::span<const std::uint8_t> kPlaceholderPageBrotli;

namespace config {

namespace {

constexpr std::size_t kWindow = 4096;

const AssetEntry kTable[] = {{"/index.html", kPlaceholderPageBrotli}};

} // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> window;
  std::size_t fed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = nullptr;
  std::optional<std::vector<std::uint8_t>> result;
  while (true) {
    if (available_in == 0 && fed < stream.size()) {
      next_in = stream.data() + fed;
      available_in = std::min(kWindow, stream.size() - fed);
      fed += available_in;
    }
    std::size_t available_out = window.size();
    std::uint8_t* next_out = window.data();
    auto status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), window.data(), next_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) {
      result = std::move(out);
      break;
    }
    if (status == BROTLI_DECODER_RESULT_ERROR) break;
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 && fed == stream.size()) break;
  }
  BrotliDecoderDestroyInstance(state);
  return result;
}

std::optional<std::vector<std::uint8_t>> PageAssets::lookup(std::string_view key) const {
  for (const auto& entry : table_)
    if (entry.key == key) return decode_brotli(entry.bytes);
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> PageAssets::list_entries() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table_.size());
  for (const auto& entry : table_) out.emplace_back(entry.key, entry.bytes);
  return out;
}

std::vector<shell::CspHash> PageAssets::hashes_for(std::string_view key) const {
  std::vector<shell::CspHash> out(shared_hashes_.begin(), shared_hashes_.end());
  for (const auto& page : page_hashes_)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

PageAssets make_page_assets() { return PageAssets(kTable); }

} // namespace config
