// What a rebuild of Recent Clips costs on the main thread: the scan of an
// output folder holding `games` game folders of 40 clip folders each, and
// the change test the tray runs every second.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

void BM_OutputDirChangeTest(benchmark::State& state) {
  const Folder folder(1);
  ::setenv("HOME", folder.root().c_str(), 1);
  const zentrel::ConfigStore config(folder.root() / ".config" / "Zentrel" / "config.toml");
  const zentrel::OutputFolder output(config);
  for (auto _ : state) benchmark::DoNotOptimize(zentrel::recent_clips::output_dir_mtime(output));
}
BENCHMARK(BM_OutputDirChangeTest)->Unit(benchmark::kMicrosecond);

}  // namespace
