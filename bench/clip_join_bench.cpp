// What saving a clip costs once the hotkey has been handled: handle_request
// for a 30-second clip of 1280×720@60 segments like a recording's (moving,
// noisy pictures at 16 Mbit/s), against the bare ffmpeg concat of the same
// segments. The goal is a ratio of at most 1.02.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/subprocess.h"
#include "clips/clipper.h"
#include "config/config.h"
#include "support/segment_fixture.h"

namespace {

namespace fs = std::filesystem;
using zentrel::Segment;

constexpr int kClipSeconds = 30;

// A private home, temporary folder and output folder for the whole program,
// and the 30 segments, made once. Removed at exit.
class Setup {
 public:
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "clip-join-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    spdlog::set_level(spdlog::level::warn);  // one INFO line per clip would swamp the table
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    zentrel::Config config;
    config.output_dir = root_ / "out";
    config.also_vertical = false;
    app_ = std::make_unique<zentrel::App>();  // over the private home just set
    if (!app_->config.save(config)) std::abort();
    auto made = zentrel::testing::make_segments(
        root_ / "segments", {.count = kClipSeconds, .width = 1280, .height = 720, .fps = 60, .like_a_recording = true});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().chain().c_str());
      std::abort();
    }
    segments_ = std::move(*made);
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  const zentrel::App& app() const { return *app_; }
  const std::vector<Segment>& segments() const { return segments_; }

  // Hard-links the segments into a fresh staging folder, as the Controller does.
  std::vector<Segment> stage(int run) const {
    const fs::path folder = root_ / "tmp" / "zentrel" / "clip-staging" / fmt::format("1-{}", run);
    fs::create_directories(folder);
    std::vector<Segment> staged;
    for (size_t i = 0; i < segments_.size(); ++i) {
      fs::path link = folder / fmt::format("{:06}-{}", i, segments_[i].path.filename().string());
      fs::create_hard_link(segments_[i].path, link);
      staged.push_back({std::move(link), segments_[i].duration});
    }
    return staged;
  }

 private:
  fs::path root_;
  std::unique_ptr<zentrel::App> app_;
  std::vector<Segment> segments_;
};

const Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_HandleRequest(benchmark::State& state) {
  const Setup& s = setup();
  zentrel::clipper::Joins joins;
  zentrel::postprocess::Exporter exports(s.app().encoder,
                                         {});  // the bench's clips ask for no 9:16 copy
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(s.root() / "out", ignored);
    zentrel::ClipRequest request{.segments = s.stage(run++), .seconds = kClipSeconds};
    state.ResumeTiming();
    auto landscape = zentrel::clipper::handle_request(s.app(), joins, exports, request);
    if (!landscape) state.SkipWithError(landscape.error().chain().c_str());
  }
}
BENCHMARK(BM_HandleRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BareConcat(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path list = s.root() / "bare-list.txt";
  std::string text;
  for (const Segment& seg : s.segments()) text += fmt::format("file '{}'\n", seg.path.string());
  if (auto* f = std::fopen(list.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  const fs::path out = s.root() / "bare.mp4";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(out, ignored);
    state.ResumeTiming();
    auto run = zentrel::run_and_capture(
        {"ffmpeg", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", out.string()});
    if (!run || !run->status.success()) state.SkipWithError("bare concat failed");
  }
}
BENCHMARK(BM_BareConcat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
