// The URL parser per address, for a set of http(s) addresses with ASCII hosts
// and a set whose hosts hold non-ASCII labels, each beside its floor: one copy
// of the same input into a string of its length. The addresses come from a
// generator with a fixed seed, so every run parses the same texts.
#include <benchmark/benchmark.h>

#include "shell/url.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

class Generator {
public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string address(bool non_ascii_host) {
    std::string out = chance(50) ? "https://" : "http://";
    if (chance(3)) out += word(kLower, 3, 8) + ":" + word(kPathChars, 4, 10) + "@";
    out += non_ascii_host ? unicode_host() : ascii_host();
    if (chance(15)) out += ":" + std::to_string(1024 + below(60000));
    std::size_t segments = below(5);
    for (std::size_t i = 0; i < segments; ++i) out += "/" + word(kPathChars, 1, 12);
    if (segments == 0 || chance(30)) out += '/';
    if (chance(40)) {
      std::size_t pairs = 1 + below(3);
      for (std::size_t i = 0; i < pairs; ++i) out += (i ? "&" : "?") + word(kLower, 1, 8) + "=" + word(kPathChars, 0, 16);
    }
    if (chance(15)) out += "#" + word(kPathChars, 1, 10);
    return out;
  }

private:
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kLabelChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
  static constexpr std::string_view kPathChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
  static constexpr std::array<std::string_view, 8> kTlds = {"com", "org", "net", "io", "de", "fr", "co.uk", "app"};

  // Letters of several scripts, each a whole UTF-8 sequence; a label takes
  // its letters from one entry, so that no label mixes scripts (the Bidi rule
  // then holds for the right-to-left ones).
  static constexpr std::array<std::array<std::string_view, 6>, 8> kScripts = {{
      {"\xc3\xbc", "\xc3\xa9", "\xc3\x9f", "\xc3\xb1", "\xc3\xa5", "\xc3\xb8"},              // Latin with marks
      {"\xd0\xbf", "\xd1\x80", "\xd0\xb8", "\xd0\xbc", "\xd0\xb5", "\xd1\x80"},              // Cyrillic
      {"\xce\xb1", "\xce\xb2", "\xce\xb3", "\xce\xb4", "\xce\xbb", "\xcf\x89"},              // Greek
      {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe7\xbd\x91", "\xe5\xba\x97", "\xe4\xbe\x8b", "\xe5\xad\x90"},  // Han
      {"\xe3\x81\x82", "\xe3\x81\x84", "\xe3\x81\x86", "\xe3\x81\x88", "\xe3\x81\x8a", "\xe3\x81\x8b"},  // Hiragana
      {"\xd8\xa7", "\xd9\x84", "\xd9\x85", "\xd8\xb3", "\xd9\x86", "\xd8\xb9"},              // Arabic
      {"\xed\x95\x9c", "\xea\xb5\xad", "\xec\x96\xb4", "\xec\x98\x88", "\xec\x8b\x9c", "\xeb\x8b\xa4"},  // Hangul
      {"\xc3\x9c", "\xc3\x89", "\xc3\x85", "\xc3\x96", "\xc3\x84", "\xc3\x91"},              // capitals that map
  }};

  bool chance(unsigned percent) { return below(100) < percent; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::string word(std::string_view chars, std::size_t min, std::size_t max) {
    std::size_t n = min + below(max - min + 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += chars[below(chars.size())];
    return out;
  }

  // A letter first and last, hyphens only inside.
  std::string ascii_label() {
    std::string out = word(kLower, 1, 1);
    out += word(kLabelChars, 1, 10);
    out += word(kLower, 1, 1);
    if (chance(10)) out[0] = static_cast<char>(out[0] - 32);
    return out;
  }

  std::string unicode_label() {
    const auto& script = kScripts[below(kScripts.size())];
    std::size_t n = 2 + below(8);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += script[below(script.size())];
    // Latin letters with marks sit among ASCII letters, as in most real names.
    if (&script == &kScripts[0] || &script == &kScripts[7]) out = word(kLower, 1, 4) + out + word(kLower, 0, 4);
    return out;
  }

  std::string ascii_host() {
    if (chance(5)) {
      std::string ip;
      for (int i = 0; i < 4; ++i) ip += (i ? "." : "") + std::to_string(below(256));
      return ip;
    }
    std::string out = chance(40) ? "www." : "";
    std::size_t labels = 1 + below(2);
    for (std::size_t i = 0; i < labels; ++i) out += ascii_label() + ".";
    return out + std::string(kTlds[below(kTlds.size())]);
  }

  std::string unicode_host() {
    std::string out = chance(30) ? "www." : "";
    out += unicode_label() + ".";
    if (chance(30)) out += ascii_label() + ".";
    return out + std::string(kTlds[below(kTlds.size())]);
  }

  std::mt19937_64 rng_;
};

std::vector<std::string> make_set(bool non_ascii_host) {
  Generator generator(non_ascii_host ? 0x75726c2d6e6f6eull : 0x75726c2d617363ull);
  std::vector<std::string> set;
  for (int i = 0; i < 2048; ++i) set.push_back(generator.address(non_ascii_host));
  return set;
}

const std::vector<std::string>& ascii_set() {
  static const std::vector<std::string> set = make_set(false);
  return set;
}

const std::vector<std::string>& non_ascii_set() {
  static const std::vector<std::string> set = make_set(true);
  return set;
}

void parse_each(benchmark::State& state, const std::vector<std::string>& set) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto url = shell::parse_url(set[i]);
    benchmark::DoNotOptimize(url);
    if (++i == set.size()) i = 0;
  }
}

void copy_each(benchmark::State& state, const std::vector<std::string>& set) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string copy(set[i]);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    if (++i == set.size()) i = 0;
  }
}

void BM_ParseAscii(benchmark::State& state) { parse_each(state, ascii_set()); }
void BM_CopyAscii(benchmark::State& state) { copy_each(state, ascii_set()); }
void BM_ParseNonAscii(benchmark::State& state) { parse_each(state, non_ascii_set()); }
void BM_CopyNonAscii(benchmark::State& state) { copy_each(state, non_ascii_set()); }
BENCHMARK(BM_ParseAscii);
BENCHMARK(BM_CopyAscii);
BENCHMARK(BM_ParseNonAscii);
BENCHMARK(BM_CopyNonAscii);

// Every generated address must parse: a set that fails early would measure
// the error path instead.
bool sets_parse() {
  for (const auto* set : {&ascii_set(), &non_ascii_set()})
    for (const auto& address : *set)
      if (!shell::parse_url(address)) {
        std::fprintf(stderr, "bench_url_parse: generated address does not parse: %s\n", address.c_str());
        return false;
      }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (!sets_parse()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
