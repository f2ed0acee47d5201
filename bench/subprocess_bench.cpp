// How soon a timed run returns once its program has ended: run_and_capture
// of `true` with a time limit, against the same without one (a blocking
// wait). The two should cost the same: waiting for the end polls nothing.
#include <chrono>

#include <benchmark/benchmark.h>

#include "base/subprocess.h"

namespace {

void BM_TimedRunOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = zentrel::run_and_capture({"true"}, std::chrono::seconds(30));
    if (!run) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_TimedRunOfTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UntimedRunOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = zentrel::run_and_capture({"true"});
    if (!run) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_UntimedRunOfTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
