// The asset scheme's lookup over a small set of pages: any request address is
// answered with a page of the set (status 200) or status 500 with no body, and
// a page that exists under the decoded path is the one answered.
#include "fuzz_support.hpp"
#include "shell/asset_request.hpp"
#include "shell/ipc_request.hpp"

#include <map>

namespace {

// Hands the raw input as an address to answer_asset_request over a small fixed table, then checks
// the answer twice. The first check looks at its form: the status, the body and the content type.
// The second works out the key by separate, simpler code and compares the page found under it with
// the body. The body of each page is its own key, so no two pages are alike and a body shows which
// one was picked.
class FixtureAssets : public shell::Assets {
public:
  FixtureAssets() {
    // The keys cover the candidate forms: /a finds /a.html and /dir finds /dir/index.html. The key
    // /%41 guards against decoding twice: it is reached through /%2541, while /%41 in an address
    // decodes to /A.
    for (const char* key : {"/index.html", "/a.html", "/dir/index.html", "/\xC3\xA9.js", "/x y.css", "/%41"})
      pages_.emplace(key, std::vector<std::uint8_t>(key, key + std::string_view(key).size()));
  }
  void on_setup(shell::App&) const override {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    auto it = pages_.find(std::string(key));
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_entries() const override { return {}; }
  std::vector<shell::CspHash> hashes_for(std::string_view) const override { return {}; }

  bool holds(const std::vector<std::uint8_t>& body) const {
    for (const auto& [key, bytes] : pages_)
      if (bytes == body) return true;
    return false;
  }

private:
  std::map<std::string, std::vector<std::uint8_t>> pages_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first run and shared by later ones. It is const, so no input can affect the next.
  static const FixtureAssets assets;
  std::string_view uri = fuzz::text(data, size);
  auto answer = shell::answer_asset_request(assets, uri);
  if (answer.status == 200) {
    if (!assets.holds(answer.body)) fuzz::report("fuzz_asset_lookup", "answered a body that is no page", uri);
    if (!fuzz::valid_utf8(answer.content_type)) fuzz::report("fuzz_asset_lookup", "content type is not UTF-8", uri);
  } else if (answer.status != 500 || !answer.body.empty()) {
    fuzz::report("fuzz_asset_lookup", "neither a page nor status 500", uri);
  }
  // The index page is the answer of last resort.
  if (answer.status != 200) fuzz::report("fuzz_asset_lookup", "no page, although the index page exists", uri);

  // The page the address names, worked out plainly.
  std::string_view address = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path;
  if (address.starts_with("app://localhost") && address.size() > 15) path = address.substr(15);
  // Only one slash is dropped, so /a// still ends in a slash.
  if (path.ends_with('/')) path.remove_suffix(1);
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape counts only when two hex digits follow. In /%41 the percent sign is at 1 and 1 + 2
    // is below the size of 4, so it is decoded, while the one in /%4 stays as it is.
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  // This has to follow the percent-decoding, since escapes can yield bytes that are not UTF-8.
  std::string name = shell::utf8_lossy(bytes);
  if (name.empty()) name = "index.html";
  else if (name.starts_with('/')) name.erase(0, 1);
  for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    // One leading slash is gone by now and is put back only if none is left: /a became a and asks
    // for /a, while //x became /x and is used as it stands.
    if (auto page = assets.lookup(candidate.starts_with('/') ? candidate : "/" + candidate)) {
      if (*page != answer.body) fuzz::report("fuzz_asset_lookup", "answered another page than the address names", uri);
      // Only the first candidate that exists counts. The index page is always in the table, so one
      // comparison is always made.
      break;
    }
  }
  return 0;
}
