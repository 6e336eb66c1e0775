/*
 * Works out what the process needs before its window opens: address, title, language, key and
 * context. Unusable arguments or locale variables fall back to a default, while a failing random
 * source or context build is returned as an error. The title and the boot language read the same
 * three locale variables in the same order but treat unsuitable values differently.
 * permission_allowed is the exception, as it is asked later, while pages are running.
 */
#include "main/startup.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "config/app_context.hpp"
#include "main/env.hpp"
#include "main/settings.hpp"
#include "shared_signin/url.hpp"
#include "shell/url.hpp"

namespace vemla {

std::string start_address_from_args(std::span<const std::string> args) {
  std::string panel(kPanelAddress);
  if (args.size() < 2) return panel;
  auto panel_url = shell::parse_url(panel);
  auto arg_url = shell::parse_url(args[1]);
  if (!panel_url || !arg_url) return panel;
  // Checked on the parsed scheme; plain http falls back to the panel even on the right host.
  if (arg_url->scheme != "https") return panel;
  auto host = shell::url_host(*arg_url);
  if (!host || host != shell::url_host(*panel_url)) return panel;
  // The parse, not the text: the set-up hook and the page take the address as
  // written, so an upper-case scheme, blanks around it or bytes that are not
  // UTF-8 would otherwise pass here and fail there.
  return arg_url->serialize();
}

std::string window_title_for_locale() {
  std::optional<std::string> locale;
  // The first variable that is not blank decides, even if its value turns out to be "C"; later
  // ones are then not read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = read_env_var(name);
    if (v && !trim_unicode_space(*v).empty()) {
      locale = std::string(trim_unicode_space(*v));
      break;
    }
  }
  const std::string english(kEnglishTitle), persian(kPersianTitle);
  if (!locale) return english;
  // The C locale wins over LANGUAGE, so this return has to precede reading it.
  if (*locale == "C" || *locale == "POSIX" || locale->starts_with("C.")) return english;

  std::string_view decider = *locale;
  auto language = read_env_var("LANGUAGE");
  std::string entry;
  if (language && !trim_unicode_space(*language).empty()) {
    std::string_view rest = *language;
    // Finds the first entry of the colon-separated list that is not blank. With LANGUAGE=":fa:en"
    // the first part is empty and "fa" decides; with "::" none is found and the locale itself
    // stays the decider.
    while (true) {
      auto colon = rest.find(':');
      auto part = trim_unicode_space(rest.substr(0, colon));
      if (!part.empty()) {
        entry = std::string(part);
        decider = entry;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return shared_signin::is_persian_locale(decider) ? persian : english;
}

std::string boot_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = read_env_var(name);
    if (!v) continue;
    std::string_view s = *v;
    auto cut = s.find_first_of("_.-@");
    std::string part(s.substr(0, cut));
    // Unlike the title's search, an unsuitable value passes the turn to the next variable.
    // LC_ALL="C" has one letter and is skipped, then LANG="FA_IR.UTF-8" is cut to "FA" and
    // returned as "fa".
    if (part.size() != 2) continue;
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return part;
  }
  return {};
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Only whole groups of four are encoded; up to three bytes left at the end would be dropped.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                          (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
    char block[5];
    // Fills the block from its last digit backwards. Bytes 00 00 00 55 make 85, which gives digit
    // 0, then 1, then zeros: "00010". Five digits suffice because 85^5 is greater than 2^32.
    for (int k = 4; k >= 0; --k) {
      block[k] = alphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::expected<std::string, std::string> draw_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return z85_encode(bytes);
}

bool permission_allowed(bool is_geolocation_or_media, std::string_view page_uri, std::string_view captured_host) {
  if (!is_geolocation_or_media) return false;
  auto url = shell::parse_url(page_uri);
  if (!url) return false;
  auto host = shell::url_host(*url);
  // The whole host must be equal; a subdomain of the captured host does not match.
  return host && *host == captured_host;
}

namespace {

// Lives on the caller's stack and is shared with the worker, which is joined before the result is
// read.
struct ContextJob {
  config::PageAssets assets;
  std::optional<shell::AppContext> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread function would terminate the process. One not derived from
  // std::exception leaves error empty, and main then prints nothing.
  try {
    job->context.emplace(config::build_app_context(job->assets, shell::page_api_script()));
  } catch (const std::exception& e) {
    job->error = std::string("application context could not be built: ") + e.what();
  } catch (...) {
  }
  return nullptr;
}

} // namespace

std::expected<shell::AppContext, std::string> build_app_context_on_own_thread(config::PageAssets assets) {
  // The context's tables are large and the main thread's stack limit is the
  // user's to choose.
  ContextJob job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0)
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_attr_destroy(&attr);
  // Waits for the worker, so its writes to job are complete and visible below.
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(std::move(job.error));
  return std::move(*job.context);
}

} // namespace vemla
