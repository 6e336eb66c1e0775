// The embedded page assets and the answers to requests for the application's
// own page address.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "config/page_assets.hpp"
#include "shell/asset_request.hpp"

// Two layers are tested here: a table of Brotli-compressed pages that is searched by exact key and
// decoded on lookup, and the request code that turns a page address into a series of keys to try.
// The first tests use the built-in table, or tables made by hand from good, cut and damaged
// streams. The later ones pass a table to answer_asset_request, first the built-in one and then a
// recorder that shows which keys were tried and in what order. The content type is tested last, on
// a key and a body alone.
extern const std::span<const std::uint8_t> kPlaceholderPageBrotli;
extern const std::span<const std::uint8_t> kLargeFixtureBrotli;
extern const std::span<const std::uint8_t> kLargeFixtureText;

namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PageAssets, PlaceholderPage) {
  auto assets = config::make_page_assets();
  auto page = assets.lookup("/index.html");
  ASSERT_TRUE(page);
  std::string html = text(*page);
  // The page is pinned by its start, its end and its line count, so the text of the comment inside
  // it can change without breaking the test as long as it keeps its number of lines.
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<!--\n"));
  EXPECT_TRUE(html.ends_with("-->\n<html><body></body></html>\n"));
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 10);
  for (const char* absent : {"<head", "<title", "<script", "<style", "<link", "<img"})
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  // Stored compressed, with a 22-bit window (WBITS code 0b101 after the first bit).
  EXPECT_LT(kPlaceholderPageBrotli.size(), page->size());
  // The low four bits are 1011: the first bit is 1 and the next three hold 5, and Brotli reads
  // that as 17 + 5 = 22 window bits.
  EXPECT_EQ(kPlaceholderPageBrotli[0] & 0x0F, 0x0B);
}

TEST(PageAssets, LookupIsExact) {
  auto assets = config::make_page_assets();
  // Each key is one step away from the stored one: no leading slash, a cut ending, other case, a
  // trailing or doubled slash, an escape, nothing at all. The table tidies none of them. Slashes
  // and escapes are dealt with by answer_asset_request before it asks.
  for (const char* key : {"index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html", "/%69ndex.html", ""})
    EXPECT_FALSE(assets.lookup(key)) << key;
}

TEST(PageAssets, EntriesAndHashes) {
  auto assets = config::make_page_assets();
  auto entries = assets.list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  // Comparing the pointers shows that the entry is a view of the embedded compressed bytes, not a
  // copy and not the decoded page.
  EXPECT_EQ(entries[0].second.data(), kPlaceholderPageBrotli.data());
  EXPECT_EQ(entries[0].second.size(), kPlaceholderPageBrotli.size());
  EXPECT_TRUE(assets.hashes_for("/index.html").empty());
  EXPECT_TRUE(assets.hashes_for("/other").empty());

  // One hash is shared by the whole table and one belongs to /index.html. The shared one must come
  // first, and a path with no hashes of its own, such as /x, still gets the shared one.
  const shell::CspHash shared[] = {{shell::CspHash::Kind::Script, "sha256-a"}};
  const shell::CspHash own[] = {{shell::CspHash::Kind::Style, "sha256-b"}};
  const config::PageHashes pages[] = {{"/index.html", own}};
  const config::AssetEntry table[] = {{"/index.html", kPlaceholderPageBrotli}};
  config::PageAssets with_hashes(table, shared, pages);
  auto hashes = with_hashes.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].hash, "sha256-a");
  EXPECT_EQ(hashes[1].hash, "sha256-b");
  EXPECT_EQ(with_hashes.hashes_for("/x").size(), 1u);
}

// A damaged or cut stream answers nothing, never part of the page.
TEST(PageAssets, DamagedStreamsAnswerNothing) {
  std::vector<std::uint8_t> good(kPlaceholderPageBrotli.begin(), kPlaceholderPageBrotli.end());
  std::vector<std::vector<std::uint8_t>> streams;
  // The cuts keep nothing, one byte, half, and all but the last byte. The last is the hardest to
  // notice, since nearly the whole page could have been decoded by then.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, good.size() / 2, good.size() - 1})
    streams.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
  // Brotli carries no checksum, so damage is what breaks the stream's structure.
  streams.push_back(std::vector<std::uint8_t>(64, 0xFF));
  std::vector<std::uint8_t> extended = good;
  // Flipping one bit of the last byte leaves the length as it was, so this stream cannot be
  // refused for being short.
  extended.back() ^= 0x80;  // the last byte holds the end-of-stream marker
  streams.push_back(extended);
  for (const auto& stream : streams) {
    const config::AssetEntry table[] = {{"/index.html", stream}};
    config::PageAssets assets(table);
    // The table is built without complaint from a bad stream, and the failure shows only at
    // lookup, as an empty optional.
    EXPECT_FALSE(assets.lookup("/index.html")) << stream.size() << " bytes";
  }
  // Empty input is a failed decode, not a page of zero bytes.
  EXPECT_FALSE(config::decode_brotli({}));
}

// A stream longer than one 4,096-byte window in and out (random letters and
// digits, compressed at build time).
TEST(PageAssets, DecodesThroughManyWindows) {
  // More than 8,192 compressed bytes means that the input crosses a window edge at least twice.
  // With a smaller fixture the test would pass without reaching that path.
  ASSERT_GT(kLargeFixtureBrotli.size(), 2u * 4096u);
  auto decoded = config::decode_brotli(kLargeFixtureBrotli);
  ASSERT_TRUE(decoded);
  // The form of std::equal with four iterators compares lengths too, so a decoded text that is
  // merely a prefix fails.
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), kLargeFixtureText.begin(), kLargeFixtureText.end()));
  // 4,096 bytes end exactly on a window edge and 4,097 lie one byte past it, so input runs out
  // both between two windows and inside one.
  for (std::size_t keep : {std::size_t{4096}, std::size_t{4097}, kLargeFixtureBrotli.size() - 1})
    EXPECT_FALSE(config::decode_brotli(kLargeFixtureBrotli.first(keep))) << keep;
}

TEST(AssetRequest, EveryPathAnswersThePlaceholder) {
  auto assets = config::make_page_assets();
  auto page = assets.lookup("/index.html");
  ASSERT_TRUE(page);
  // The table holds a single page, so every address ends there, either by naming it
  // (%69ndex%2Ehtml decodes to index.html) or by falling back to it. That includes another host,
  // broken escapes, an empty address and text that is no address.
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html",
                          "app://localhost/index.html/", "app://localhost/%69ndex%2Ehtml", "app://localhost/index.html?x=1",
                          "app://localhost/index.html#top", "app://localhost/index", "app://localhost/main.js",
                          "app://localhost/a/b/c/", "app://localhost/%FF%FE", "app://localhost/%", "app://elsewhere/x",
                          "", "garbage"}) {
    auto response = shell::answer_asset_request(assets, uri);
    // A missing file is not an error here: /main.js gets status 200 and the HTML page, with the
    // type of the page and not of the name asked for.
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.body, *page) << uri;
    EXPECT_EQ(response.content_type, "text/html") << uri;
  }
}

// A table that records the keys it is asked for shows the order of candidates.
class RecordingAssets final : public shell::Assets {
public:
  explicit RecordingAssets(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  void on_setup(shell::App&) const override {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    // The key is recorded before the search, so misses are listed as well as the hit.
    asked.emplace_back(key);
    for (const auto& k : keys_)
      if (k == key) return std::vector<std::uint8_t>(key.begin(), key.end());
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_entries() const override { return {}; }
  std::vector<shell::CspHash> hashes_for(std::string_view) const override { return {}; }
  // lookup is const in the interface, so the record has to be mutable for it to be written there.
  mutable std::vector<std::string> asked;

private:
  std::vector<std::string> keys_;
};

TEST(AssetRequest, CandidatesInOrder) {
  struct Case {
    const char* uri;
    std::vector<std::string> asked;
  };
  // One trailing slash is dropped, so /docs/ asks for /docs first. Escapes are decoded before the
  // keys are built: %C3%A9 becomes the two bytes of one character, while %FF is not UTF-8 and
  // becomes the replacement character EF BF BD. The doubled slash in //x shrinks to one.
  const Case cases[] = {
      {"app://localhost/docs/", {"/docs", "/docs.html", "/docs/index.html", "/index.html"}},
      {"app://localhost/caf%C3%A9", {"/caf\xC3\xA9", "/caf\xC3\xA9.html", "/caf\xC3\xA9/index.html", "/index.html"}},
      {"app://localhost/%FF", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
      {"app://localhost//x", {"/x", "/x.html", "/x/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    // An empty table forces the search through all four candidates. Each case needs a fresh one,
    // because the recorded keys pile up.
    RecordingAssets assets({});
    auto response = shell::answer_asset_request(assets, c.uri);
    EXPECT_EQ(response.status, 500) << c.uri;
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(assets.asked, c.asked) << c.uri;
  }
  // With /docs.html present the search stops at the second key, and neither index page is asked
  // for.
  RecordingAssets assets({"/docs.html"});
  auto response = shell::answer_asset_request(assets, "app://localhost/docs");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(assets.asked, (std::vector<std::string>{"/docs", "/docs.html"}));
}

TEST(AssetRequest, ContentTypes) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* key;
    std::string body;
    const char* type;
  };
  // HTML is recognised by its content: /x has no ending and is still text/html, even behind a
  // byte-order mark and blanks, while /page.html with plain text is not. The script and style
  // bodies have no signature to go by, so there the ending of the key decides. An empty body with
  // an unknown ending gets the general binary type.
  const Case cases[] = {
      {"/index.html", "<!doctype html>\n<html></html>", "text/html"},
      {"/x", "\xEF\xBB\xBF  <!DOCTYPE HTML>", "text/html"},
      {"/x", "<html><body></body></html>", "text/html"},
      {"/x.png", std::string("\x89PNG\r\n\x1A\n....", 12), "image/png"},
      {"/app.js", "console.log(1)", "text/javascript"},
      {"/app.mjs", "export {}", "text/javascript"},
      {"/site.css", "body{}", "text/css"},
      {"/data.bin", "", "application/octet-stream"},
      {"/page.html", "plain text", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::asset_content_type(c.key, bytes(c.body)), c.type) << c.key << " " << c.body;
}

} // namespace
