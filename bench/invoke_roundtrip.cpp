// The invoke round trip of the application's cheapest inline command,
// vemla_app_ready, timed on the native side: the application as it ships (its
// context, set-up hook and command dispatch) with the dispatch wrapped so that
// every call of the command notes the monotonic clock on entry. The page calls
// the command sequentially, so the gap between two consecutive entries is one
// whole round trip: answer out, promise settled in the page, next call in.
// performance.now() ticks in whole milliseconds in WebKit here, which is why
// the page does not time itself.
//
//   bench_invoke_roundtrip [--calls N] [--warmup W] [--timeout MS] URL
//
// URL is the page that makes W + N + 1 calls (the W first ones warm up the
// page, the shell and WebKit's connections); the last N + 1 entries give N
// gaps. Run under callgrind with --instr-atstart=no, it counts the
// instructions of those N round trips and nothing else. Prints one line on standard output once all calls have arrived:
//   roundtrip calls=N p50_us=... p90_us=... mean_us=... min_us=...
// and ends 1.5 s later (time for the page to report) with status 0; status 3 when they have not all come within the
// time-out, 2 on bad arguments, 101 when the application cannot start.
#include <glib.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"

namespace {

constexpr std::string_view kTimedCommand = "vemla_app_ready";
constexpr guint kLingerMs = 1500;

struct Options {
  long calls = 10000;
  long warmup = 200;
  long timeout_ms = 120000;
  std::string url;
};

std::optional<long> positive(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || !end || *end || v <= 0) return std::nullopt;
  return v;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--calls" || a == "--warmup" || a == "--timeout") && i + 1 < argc) {
      auto v = positive(argv[++i]);
      if (!v) return std::nullopt;
      (a == "--calls" ? o.calls : a == "--warmup" ? o.warmup : o.timeout_ms) = *v;
    } else if (a.starts_with("-") || !o.url.empty()) {
      return std::nullopt;
    } else {
      o.url = std::string(a);
    }
  }
  if (o.url.empty()) return std::nullopt;
  return o;
}

// Entry times of the timed command, on the main thread only.
struct Recorder {
  std::vector<std::chrono::steady_clock::time_point> entries;
  std::size_t expected = 0;
  bool reported = false;
};

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * double(sorted.size() - 1) + 0.5));
  return sorted[i];
}

void report(const Recorder& r, long calls) {
  std::vector<double> gaps;
  gaps.reserve(std::size_t(calls));
  auto first = r.entries.end() - (calls + 1);
  for (auto it = first + 1; it != r.entries.end(); ++it)
    gaps.push_back(std::chrono::duration<double, std::micro>(*it - *(it - 1)).count());
  std::sort(gaps.begin(), gaps.end());
  double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / double(gaps.size());
  std::printf("roundtrip calls=%ld p50_us=%.1f p90_us=%.1f mean_us=%.1f min_us=%.1f\n", calls,
              percentile(gaps, 0.5), percentile(gaps, 0.9), mean, gaps.front());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: bench_invoke_roundtrip [--calls N] [--warmup W] [--timeout MS] URL\n");
    return 2;
  }

  // The rendering settings of the application's own main().
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  auto key = vemla::draw_invoke_key();
  if (!key) {
    std::fprintf(stderr, "bench: no random source: %s\n", key.error().c_str());
    return 101;
  }

  // Built as the application builds it.
  auto context = vemla::build_app_context_on_own_thread(config::make_page_assets());
  if (!context) {
    std::fprintf(stderr, "bench: %s\n", context.error().c_str());
    return 101;
  }

  auto recorder = std::make_shared<Recorder>();
  recorder->expected = std::size_t(options->warmup + options->calls + 1);
  recorder->entries.reserve(recorder->expected);
  long calls = options->calls;

  // Every command goes through the application's own dispatch; only the timed
  // one is noted, before the dispatch so that its whole cost is inside the gap.
  shell::InvokeHandler handler = [recorder, calls](shell::Invoke& invoke) {
    if (invoke.command == kTimedCommand && !recorder->reported) {
      recorder->entries.push_back(std::chrono::steady_clock::now());
      // Under callgrind (started with instrumentation off) the timed calls are
      // counted from the first timed entry to the last one: N whole round trips.
      if (recorder->entries.size() == recorder->expected - std::size_t(calls)) CALLGRIND_START_INSTRUMENTATION;
      if (recorder->entries.size() == recorder->expected) {
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT("timed calls");
        recorder->reported = true;
        bool handled = vemla::handle_invoke(invoke);
        report(*recorder, calls);
        // A moment for the page to post its own account of the calls.
        g_timeout_add(kLingerMs, +[](gpointer data) -> gboolean {
          shell::request_app_exit(*static_cast<shell::App*>(data), 0);
          return G_SOURCE_REMOVE;
        }, invoke.app);
        return handled;
      }
    }
    return vemla::handle_invoke(invoke);
  };

  vemla::SetupCapture capture;
  capture.start_address = options->url;
  capture.title = vemla::window_title_for_locale();
  auto setup = vemla::make_setup_hook(std::move(capture));
  long timeout_ms = options->timeout_ms;
  shell::SetupHook timed_setup = [setup, timeout_ms](shell::App& app) -> shell::ShellResult {
    auto done = setup(app);
    if (!done) return done;
    // The time-out only asks the loop to end; the status tells the runner.
    g_timeout_add(guint(timeout_ms), +[](gpointer data) -> gboolean {
      std::fprintf(stderr, "bench: not every call arrived in time\n");
      shell::request_app_exit(*static_cast<shell::App*>(data), 3);
      return G_SOURCE_REMOVE;
    }, &app);
    return {};
  };

  shell::AppOptions app_options{std::move(*context), std::move(timed_setup), std::move(handler),
                                std::move(*key)};
  auto status = shell::build_and_run_app(std::move(app_options));
  if (!status) {
    std::fprintf(stderr, "bench: the application did not run: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
