// The asset scheme's answers, without GTK: the shell's handler calls this.
#include "shell/asset_request.hpp"

#include <algorithm>
#include <optional>

#include "shell/url.hpp"

namespace shell {

namespace {

// Reads bytes as UTF-8, putting U+FFFD in place of every ill-formed sequence.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    // The lead byte alone gives the length; 0 marks a byte that cannot start a sequence, such as a
    // stray continuation byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    // The mask keeps the lead byte's payload bits: for n = 3 it is 0x0F, so 0xE2 contributes 2.
    char32_t cp = n > 1 ? (b & (0x7F >> n)) : b;
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n. It refuses overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes require.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is passed over, so the next one is tried as a fresh start; a text ending in
      // the cut-off E2 82 gives two replacement characters.
      ++i;
    }
  }
  return out;
}

bool starts_with_ci(const std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view lower) {
  // Callers keep `at` within bytes.size(), so the subtraction cannot wrap. Only the content is
  // folded to lower case; `lower` must already be.
  if (bytes.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = static_cast<char>(bytes[at + i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

} // namespace

// Content is judged before the key's extension, so a body that starts with "<html" is text/html
// even under a key ending in ".js".
std::string asset_content_type(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r')) ++at;
  if (starts_with_ci(bytes, at, "<!doctype html") || starts_with_ci(bytes, at, "<html")) return "text/html";
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The signature is compared from byte 0, not from `at`, since nothing may precede it in a PNG.
  if (bytes.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), bytes.begin())) return "image/png";
  if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

AssetResponse answer_asset_request(const Assets& assets, std::string_view request_uri) {
  // The query and fragment are cut before percent-decoding, so an encoded "%3F" stays part of the
  // path.
  std::string_view text = request_uri.substr(0, request_uri.find_first_of("?#"));
  std::string_view path;
  // For the bare root the path stays empty, which becomes index.html below.
  if (text.starts_with(kAssetRoot) && text.size() > kAssetRoot.size()) path = text.substr(kAssetRoot.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) decoded = "index.html";
  else if (decoded.front() == '/') decoded.erase(0, 1);

  // For "docs" the keys tried are /docs, /docs.html, /docs/index.html and /index.html. The last
  // one makes an unknown path answer with the start page and status 200.
  for (std::string candidate : {decoded, decoded + ".html", decoded + "/index.html", std::string("index.html")}) {
    std::string key = candidate.starts_with('/') ? candidate : "/" + candidate;
    if (auto bytes = assets.lookup(key)) {
      // A page would get its hashes added to the content-security policy; this
      // application configures none, so every page goes out as decoded.
      AssetResponse response{200, std::move(*bytes), {}};
      // The bytes have been moved into the response by now, so the type is read from its body.
      response.content_type = asset_content_type(key, response.body);
      return response;
    }
  }
  // Reached only when the lookup of /index.html has failed too.
  return AssetResponse{500, {}, "text/plain"};
}

} // namespace shell
