// Parses the input alone and against a few bases, serialises, and checks that
// the serialisation parses back to itself, as the URL Standard guarantees.
// An input holding a NUL byte is split there: the text after it is a base.
#include "shell/url.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Parses the five texts on the first call and hands out pointers into static storage, so they stay
// valid for the whole run. The index must be 0 to 4, and each text has to parse because its result
// is dereferenced unchecked.
const shell::Url* fixed_base(int which) {
  static const char* const texts[] = {
      "https://user:pw@example.com:8080/a/b/c?q=1#frag",
      "file:///C:/dir/file",
      "file://host/dir/file",
      "sc://h/p/q",
      "sc:opaque?q#f",
  };
  static shell::Url bases[5];
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i < 5; ++i) bases[i] = *shell::parse_url(texts[i]);
    ready = true;
  }
  return &bases[which];
}

// Aborting makes the fuzzer keep the input, and since this never returns, callers may dereference
// a result right after its failed check.
[[noreturn]] void report(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "fuzz_url: %s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// Compares the two serialised strings, not the records: href is parsed without a base, so it must
// be absolute by itself.
void check_round_trip(const shell::Url& url) {
  std::string href = url.serialize();
  auto again = shell::parse_url(href);
  if (!again) report("serialisation does not parse", href, "");
  std::string second = again->serialize();
  if (second != href) report("serialisation is not stable", href, second);
  // The getters and the origin must answer for any record.
  (void)url.origin();
  (void)url.host_port();
  (void)url.search();
  (void)url.hash();
  (void)shell::url_host(url);
}

void check_setters(const shell::Url& url, std::string_view value) {
  using Setter = void (*)(shell::Url&, std::string_view);
  static const Setter setters[] = {
      shell::url_set_protocol, shell::url_set_username, shell::url_set_password,
      shell::url_set_host,     shell::url_set_hostname, shell::url_set_port,
      shell::url_set_pathname, shell::url_set_search,   shell::url_set_hash,
  };
  for (Setter set : setters) {
    // A fresh copy for each setter, so one setter's change can't hide or cause a failure in the
    // next.
    shell::Url copy = url;
    set(copy, value);
    check_round_trip(copy);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view input = all;
  std::size_t nul = all.find('\0');
  if (nul != std::string_view::npos) {
    // Only the first NUL splits: "a\0sc:x" gives input "a" and base "sc:x", and later NULs stay in
    // the base text.
    input = all.substr(0, nul);
    auto base = shell::parse_url(all.substr(nul + 1));
    if (base) {
      check_round_trip(*base);
      if (auto url = shell::parse_url(input, &*base)) check_round_trip(*url);
    }
  }
  if (auto url = shell::parse_url(input)) {
    check_round_trip(*url);
    check_setters(*url, input.substr(0, 64));
  }
  for (int i = 0; i < 5; ++i) {
    if (auto url = shell::parse_url(input, fixed_base(i))) check_round_trip(*url);
  }
  check_setters(*fixed_base(static_cast<int>(size % 5)), input);
  (void)shell::parse_host(input, size % 2 == 0);
  return 0;
}
