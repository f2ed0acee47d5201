// What one look at the processes costs: a /proc-shaped tree of 300
// processes of the user read from nothing and by a scanner that remembers
// them, the same for the machine's own /proc, and the tray's periodic
// refresh once the watcher publishes its looks. The goals: the watcher idle
// below 0.2 % of a core (2 ms a second) and the refresh under 0.2 ms.
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "game/client_names.h"
#include "game/game_presence.h"
#include "game/roblox_observer.h"
#include "platform/running_apps.h"
#include "support/fake_proc.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zentrel::platform::ProcScanner;

constexpr int kProcesses = 300;

// 300 settled processes: shells, a flatpak and a game among them.
class Tree {
 public:
  Tree() {
    for (int i = 0; i < kProcesses; ++i) {
      zentrel::testing::FakeProcess p{1000 + i, "/usr/bin/bash", "bash", "bash"};
      if (i == 7) p = {1000 + i, "/app/bin/sober", "sober", "/app/bin/sober",
                       "[Application]\nname=org.vinegarhq.Sober\n"};
      if (i == 8) p = {1000 + i, "/opt/roblox/RobloxPlayer", "RobloxPlayer", "RobloxPlayer"};
      zentrel::testing::write_fake_process(dir_.path(), p);
    }
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  zentrel::testing::TempDir dir_;
};

const Tree& tree() {
  static const Tree tree;
  return tree;
}

void BM_FakeProcFullScan(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zentrel::platform::scan_proc(zentrel::client_names::table(), tree().root(), ::getuid()));
  state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_FakeProcFullScan)->Unit(benchmark::kMicrosecond);

// The argument: every how many looks a process's exe link is read (the
// watcher reads it every fifth).
void BM_FakeProcRememberingScan(benchmark::State& state) {
  ProcScanner scanner(zentrel::client_names::table(), tree().root(), ::getuid(),
                      static_cast<int>(state.range(0)));
  (void)scanner.scan();
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan());
  state.counters["processes"] = kProcesses;
  state.counters["read_in_full"] = static_cast<double>(scanner.last_read_count());
}
BENCHMARK(BM_FakeProcRememberingScan)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// The machine's own processes, as many as run now.
void BM_ProcFullScan(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    auto apps = zentrel::platform::scan_proc(zentrel::client_names::table(), "/proc", ::getuid());
    count = apps.size();
    benchmark::DoNotOptimize(apps);
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcFullScan)->Unit(benchmark::kMicrosecond);

void BM_ProcRememberingScan(benchmark::State& state) {
  ProcScanner scanner(zentrel::client_names::table(), "/proc", ::getuid(), 5);
  size_t count = scanner.scan().size();
  for (auto _ : state) {
    auto apps = scanner.scan();
    count = apps.size();
    benchmark::DoNotOptimize(apps);
  }
  state.counters["processes"] = static_cast<double>(count);
  state.counters["read_in_full"] = static_cast<double>(scanner.last_read_count());
}
BENCHMARK(BM_ProcRememberingScan)->Unit(benchmark::kMicrosecond);

// The tray's periodic refresh over the watcher's published look of 300.
void BM_PeriodicRefreshOfPublishedLook(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto apps = zentrel::platform::make_proc_running_apps(zentrel::client_names::table(),
                                                        tree().root(), std::chrono::hours(1));
  apps->add_observer(zentrel::platform::ProcessEvent::kStarted, [] {});
  zentrel::GamePresence game;
  for (auto _ : state)
    benchmark::DoNotOptimize(zentrel::roblox_observer::refresh_state(game, *apps, "periodic"));
}
BENCHMARK(BM_PeriodicRefreshOfPublishedLook)->Unit(benchmark::kMicrosecond);

}  // namespace
