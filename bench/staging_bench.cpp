// Securing a full 180-second buffer for a clip: a new staging folder and one
// hard link per segment. Goal: under 5 ms, since the ring may delete a
// segment at any moment after the snapshot.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/controller.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;

void BM_Stage180Segments(benchmark::State& state) {
  std::string root_template = (fs::temp_directory_path() / "zentrel-bench-XXXXXX").string();
  if (!::mkdtemp(root_template.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = root_template;
  const fs::path segments = root / "segments";
  fs::create_directories(segments);
  std::vector<Segment> snapshot;
  const std::string payload(64 * 1024, 'x');
  for (int i = 0; i < 180; ++i) {
    fs::path path = segments / fmt::format("seg-{:06}.ts", i);
    std::ofstream(path) << payload;
    snapshot.push_back(Segment{path, std::chrono::seconds(1)});
  }
  // The staging folders go below a temporary folder of our own, private as
  // the staging checks demand.
  fs::create_directory(root / "tmp");
  fs::permissions(root / "tmp", fs::perms::owner_all);
  const platform::TempFolder temp(root / "tmp");

  for (auto _ : state) {
    auto folder = controller::new_staging_folder(temp);
    if (!folder) {
      state.SkipWithError(folder.error().chain().c_str());
      break;
    }
    auto staged = controller::stage_segments(snapshot, *folder);
    if (!staged) {
      state.SkipWithError(staged.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(staged->data());
    state.PauseTiming();
    fs::remove_all(*folder);
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
  fs::remove_all(root);
}
BENCHMARK(BM_Stage180Segments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentrel
