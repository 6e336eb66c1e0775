// The call check per call, beside its floor: the ordered-map lookup of the
// command key alone, which every check has to make anyway.
#include <benchmark/benchmark.h>

#include "config/app_context.hpp"
#include "shell/call_check.hpp"

namespace {

const shell::AppContext& context() {
  static const shell::AppContext ctx = config::build_app_context(config::make_page_assets(), "");
  return ctx;
}

// The common call: the panel's main window, the Origin header of the app host.
void BM_CheckCall(benchmark::State& state) {
  const auto& ctx = context();
  for (auto _ : state) {
    auto result = shell::check_call(ctx, "vemla_open_window", "main", "main", "https://app.vemla.io", false);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCall);

// The message channel's form: the page's whole current address.
void BM_CheckCallPageAddress(benchmark::State& state) {
  const auto& ctx = context();
  for (auto _ : state) {
    auto result = shell::check_call(ctx, "plugin:window|inner_size", "main", "main",
                                    "https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13", false);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCallPageAddress);

// Two pages calling in turn, so that every call parses its caller's address.
void BM_CheckCallAlternating(benchmark::State& state) {
  const auto& ctx = context();
  const char* addresses[] = {"https://app.vemla.io", "https://www.vemla.io"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = shell::check_call(ctx, "vemla_open_window", "main", "main", addresses[i++ & 1], false);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCallAlternating);

void BM_KeyLookupFloor(benchmark::State& state) {
  const auto& ctx = context();
  for (auto _ : state) {
    std::string_view key = "vemla_open_window";
    benchmark::DoNotOptimize(key);
    auto found = ctx.grants.find(key);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyLookupFloor);

} // namespace

BENCHMARK_MAIN();
