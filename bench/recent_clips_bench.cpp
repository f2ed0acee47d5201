// What a rebuild of Recent Clips costs: the scan of an output folder holding
// `games` game folders of 40 clip folders each (now on the tracker's thread),
// and the rebuild of the submenu when it opens, from what the tracker knows
// (the goal: at most 2 ms with 10,000 clips).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include "context/app.h"
#include "platform/status_item.h"
#include "support/test_support.h"
#include "ui/recent_clips.h"

namespace {

namespace fs = std::filesystem;

constexpr int kClipsPerGame = 40;

class Folder {
 public:
  explicit Folder(int games) {
    std::string pattern = (fs::temp_directory_path() / "recent-clips-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (int g = 0; g < games; ++g) {
      for (int c = 0; c < kClipsPerGame; ++c) {
        const fs::path clip =
            root_ / fmt::format("game-{}", g) / fmt::format("2025-03-14-15{:04}", c);
        fs::create_directories(clip);
        std::ofstream(clip / "landscape.mp4") << "clip";
      }
    }
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_ScanOutputFolder(benchmark::State& state) {
  const Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zentrel::recent_clips::scan(folder.root()));
  state.counters["clips"] = static_cast<double>(state.range(0) * kClipsPerGame);
}
BENCHMARK(BM_ScanOutputFolder)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The submenu rebuilt as it opens, over the tracker of 10,000 clips.
void BM_OpenMenuOfTrackedClips(benchmark::State& state) {
  const Folder folder(static_cast<int>(state.range(0)));
  spdlog::set_level(spdlog::level::warn);
  ::setenv("HOME", folder.root().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder.root() / ".config").c_str(), 1);
  zentrel::App app;
  zentrel::Config config;
  config.output_dir = folder.root();
  if (!app.config.save(config)) std::abort();
  zentrel::platform::Menu menu;
  zentrel::recent_clips::populate_recent_clips_submenu(app, menu);  // starts the tracker
  if (!zentrel::testing::wait_until([] { return zentrel::recent_clips::changes() > 0; },
                                    std::chrono::minutes(2)))
    std::abort();
  for (auto _ : state) zentrel::recent_clips::populate_recent_clips_submenu(app, menu);
  state.counters["clips"] = static_cast<double>(state.range(0) * kClipsPerGame);
}
BENCHMARK(BM_OpenMenuOfTrackedClips)->Arg(250)->Unit(benchmark::kMicrosecond);

void BM_OutputDirChangeTest(benchmark::State& state) {
  const Folder folder(1);
  ::setenv("HOME", folder.root().c_str(), 1);
  const zentrel::ConfigStore config(folder.root() / ".config" / "Zentrel" / "config.toml");
  const zentrel::OutputFolder output(config);
  for (auto _ : state) benchmark::DoNotOptimize(zentrel::recent_clips::output_dir_mtime(output));
}
BENCHMARK(BM_OutputDirChangeTest)->Unit(benchmark::kMicrosecond);

}  // namespace
