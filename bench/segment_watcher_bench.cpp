// One watcher pass over a full three-minute buffer: 180 finished segment
// files plus the one being written.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "recording/segment_watcher.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 181;

class SegmentFolder {
 public:
  SegmentFolder() {
    std::string tmpl = (fs::temp_directory_path() / "zentrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    for (int i = 0; i < kFiles; ++i) std::ofstream(path_ / fmt::format("seg-{:06d}.ts", i)) << "ts";
  }
  ~SegmentFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The usual pass: everything finished is already in the ring.
void BM_ScanOnceNothingNew(benchmark::State& state) {
  SegmentFolder folder;
  SegmentRing ring(180);
  std::optional<std::uint64_t> last;
  segment_watcher::scan_once(folder.path(), ring, last);
  for (auto _ : state) segment_watcher::scan_once(folder.path(), ring, last);
}
BENCHMARK(BM_ScanOnceNothingNew);

// A first pass that hands all 180 finished files to an empty ring.
void BM_ScanOnceAllNew(benchmark::State& state) {
  spdlog::set_level(spdlog::level::info);
  SegmentFolder folder;
  for (auto _ : state) {
    SegmentRing ring(180);
    std::optional<std::uint64_t> last;
    segment_watcher::scan_once(folder.path(), ring, last);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_ScanOnceAllNew);

}  // namespace
}  // namespace zentrel
