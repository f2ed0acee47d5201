// Cost of the follower's per-line work and of the cache reads made from the
// tray timer and the follower.
#include <sys/resource.h>

#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "game/game_resolver.h"
#include "game/game_presence.h"
#include "game/log_folders.h"
#include "game/session_log.h"

namespace {

using namespace zentrel;

// Keeps the one lookup these benchmarks start off the network, and the
// phase lines out of the figures.
void quiet_and_offline() {
  ::setenv("ZENTREL_WEB_BASE_URL", "http://127.0.0.1:1", 1);
  spdlog::set_level(spdlog::level::warn);
}

// A realistic batch: mostly unrelated client chatter, a few matching lines.
std::vector<std::string> client_batch(size_t lines) {
  std::vector<std::string> batch;
  for (size_t i = 0; i < lines; ++i) {
    if (i % 100 == 0)
      batch.push_back(
          "2024-05-01T10:00:00.000Z,12.5,1a2b,6 [FLog::Output] ! Joining game "
          "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place 1818 at 128.116.1.2");
    else if (i % 100 == 50)
      batch.push_back(
          "2024-05-01T10:05:00.000Z,300.0,1a2b,6 [FLog::Network] Connection lost: 1.2.3.4|5");
    else
      batch.push_back(fmt::format(
          "2024-05-01T10:00:{:02}.000Z,12.5,1a2b,6 [FLog::Graphics] frame {} rendered in 4ms "
          "with 1204 draw calls and 3 passes",
          i % 60, i));
  }
  return batch;
}

void BM_ApplyLines(benchmark::State& state) {
  quiet_and_offline();
  const auto batch = client_batch(static_cast<size_t>(state.range(0)));
  SessionLog log;
  for (auto _ : state) log.apply_lines(batch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyLines)->Arg(1000);

// A long session's log, the join at its very start and N MiB of client
// chatter after it: the time from opening it to knowing the player is in
// the place, and how much the peak resident size grew meanwhile. Compare
// with `grep -c Joining` over the same file.
void BM_FollowLongLog(benchmark::State& state) {
  quiet_and_offline();
  std::string dir = "/tmp/zentrel-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp failed");
  const std::filesystem::path home(dir);
  const auto logs = home / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
  std::filesystem::create_directories(logs);
  {
    std::ofstream out(logs / "2.702.0_20260507T220000Z_Player_1a2b3_last.log");
    out << "2026-05-07T22:00:01.000Z,1.0,1a2b,6 [FLog::Output] ! Joining game "
           "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place 1818 at 10.202.1.10\n";
    const std::string chatter =
        "2026-05-07T22:00:02.000Z,2.0,1a2b,6 [FLog::Graphics] frame rendered in 4ms with 1204 "
        "draw calls and 3 passes\n";
    for (int64_t bytes = 0; bytes < state.range(0) << 20; bytes += chatter.size()) out << chatter;
  }
  const GamePresence game(/*capture_forced=*/true);
  const log_folders::Environment env{.home = home};
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    SessionLog log;
    std::jthread follower([&](std::stop_token stop) {
      log.run(game, env, SessionLog::Timing{.pass_pause = std::chrono::milliseconds(1)}, stop);
    });
    while (log.state().phase != SessionPhase::InGame) std::this_thread::yield();
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  std::filesystem::remove_all(dir);
}
// One follower pass's look at a Sober log folder that kept 20,000 old logs:
// a full listing (arg 0) against the watch that reads a folder only when it
// changed (arg 1).
void BM_LogFolderPass(benchmark::State& state) {
  std::string dir = "/tmp/zentrel-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp failed");
  const std::filesystem::path logs = std::filesystem::path(dir) / "logs";
  std::filesystem::create_directories(logs);
  for (int i = 0; i < 20'000; ++i)
    std::ofstream(logs / fmt::format("2.702.0.632_20260101T{:06}Z_Player_{:05x}_last.log", i, i))
        << "boot\n";
  std::filesystem::last_write_time(
      logs, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  const std::vector<std::filesystem::path> folders = {logs};
  log_folders::Watch watch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) ? watch.look(folders, log_folders::LogKind::kPlayer)
                                            : log_folders::search(folders));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogFolderPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_FollowLongLog)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlugFor(benchmark::State& state) {
  quiet_and_offline();
  // A cache of 1000 names, loaded as at start-up.
  std::string dir = "/tmp/zentrel-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp failed");
  nlohmann::json names = nlohmann::json::object();
  for (uint64_t place = 1; place <= 1000; ++place) names[std::to_string(place)] = "some-game";
  const std::filesystem::path file = std::filesystem::path(dir) / "games-cache.json";
  std::ofstream(file) << names.dump(2);
  game_resolver::GameNames cache(file);
  cache.load_persisted();
  std::filesystem::remove_all(dir);
  uint64_t place = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.slug_for(++place % 1000 + 1));
}
BENCHMARK(BM_SlugFor);

void BM_Slugify(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(game_resolver::slugify("  Tower of Hell [UPDATE]"));
}
BENCHMARK(BM_Slugify);

}  // namespace
