// Clips against faults, with the real clip worker and the real encoder.
// Footage that is damaged or gone by the time a clip is asked for: the
// Controller stages what is left and the length the log and the banner tell
// is the one the file plays. A process killed mid-save: the next start saves
// the clip and clears what the cut-off join left.
#include <regex>
#include <string>
#include <vector>

#include "app/controller_fixture.h"
#include "clips/clipper.h"
#include "clips/postprocess.h"
#include "clips/request_file.h"
#include "support/segment_fixture.h"

namespace zentrel::controller_test {
namespace {

// What ffprobe reads as the file's length, in seconds; -1 when it cannot.
double probed_seconds(const fs::path& file) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=nw=1:nk=1", file.string()});
  if (!run || !run->status.success()) return -1;
  try {
    return std::stod(run->stdout_text);
  } catch (...) {
    return -1;
  }
}

class ClipFaultsTest : public ControllerTest {
 protected:
  ClipFaultsTest() {
    Config config = Config::defaults();
    config.output_dir = clips_;
    config.buffer_seconds = 45;
    config.long_clip_seconds = 45;
    config.also_vertical = false;
    EXPECT_TRUE(app_.config.save(config));
  }

  // The clip worker over one request, as the program runs it.
  void save(ClipRequest request) {
    auto [tx, rx] = make_channel<ClipRequest>(1);
    EXPECT_FALSE(tx.try_send(std::move(request)).has_value());
    { auto last_sender = std::move(tx); }
    clipper::run(app_, joins_, exports_, std::move(rx), notifier_);
  }

  // The body of the newest "Clip saved" banner; empty when none came.
  std::string saved_banner() const {
    std::string body;
    for (const auto& banner : banners_->posted())
      if (banner.summary == "Clip saved") body = banner.body;
    return body;
  }

  clipper::Joins joins_;
  postprocess::Exporter exports_{app_.encoder, {}};
};

// Six one-second segments in two runs (an encoder restart between them),
// then something happens to them, then a 6 s clip.
TEST_F(ClipFaultsTest, DamagedAndMissingSegmentsGiveTheLengthTheClipPlays) {
  struct Case {
    std::string name;
    // Run by run, 0 to 2 each: what happens to which file.
    std::vector<std::pair<std::string, int>> emptied, garbled, deleted;
    bool first_run_folder_deleted = false;
    std::chrono::seconds between_runs{0};  // recording rested this long
    size_t joined;
    std::string why;           // the shortfall logged; empty: the clip is whole
    std::string failure = {};  // the clip fails with this instead
  };
  const std::vector<Case> cases = {
      {.name = "whole footage", .joined = 6, .why = ""},
      {.name = "empty segments",
       .emptied = {{"run-a", 1}, {"run-b", 0}},
       .joined = 4,
       .why = "2 damaged segments left out"},
      {.name = "segments of garbage",
       .garbled = {{"run-a", 0}, {"run-b", 2}},
       .joined = 4,
       .why = "2 damaged segments left out"},
      {.name = "deleted segment files",
       .deleted = {{"run-a", 2}, {"run-b", 1}},
       .joined = 4,
       .why = "2 segment files gone before saving"},
      {.name = "an empty one and a deleted one",
       .emptied = {{"run-b", 1}},
       .deleted = {{"run-a", 0}},
       .joined = 4,
       .why = "1 damaged segment left out; 1 segment file gone before saving"},
      {.name = "the earlier run's folder deleted",
       .first_run_folder_deleted = true,
       .joined = 3,
       .why = "3 segment files gone before saving"},
      {.name = "a pause in recording",
       .between_runs = 20s,
       .joined = 3,
       .why = "recording paused for 20s before that"},
      {.name = "every segment empty",
       .emptied =
           {{"run-a", 0}, {"run-a", 1}, {"run-a", 2}, {"run-b", 0}, {"run-b", 1}, {"run-b", 2}},
       .joined = 0,
       .why = "",
       .failure = "the buffered footage is unreadable (6 damaged segments)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_->drain_to_disk();
    std::map<std::string, std::vector<Segment>> runs;
    auto finished = std::chrono::steady_clock::now();
    for (const char* run : {"run-a", "run-b"}) {
      auto made = testing::make_segments(recorder_->segment_dir() / run, {.count = 3});
      ASSERT_TRUE(made) << made.error().chain();
      if (std::string(run) == "run-b") finished += c.between_runs;
      for (Segment& s : *made) {
        finished += 1s;
        s.finished_at = finished;
        ring_->push(s);
      }
      runs[run] = std::move(*made);
    }
    for (const auto& [run, i] : c.emptied) fs::resize_file(runs[run][i].path, 0);
    for (const auto& [run, i] : c.garbled)
      testing::write_file(runs[run][i].path, std::string(40'000, 'x'));
    for (const auto& [run, i] : c.deleted) fs::remove(runs[run][i].path);
    if (c.first_run_folder_deleted) fs::remove_all(recorder_->segment_dir() / "run-a");

    advance(2s);
    LogCapture log;
    controller_->do_clip(6);
    auto request = take_request();
    ASSERT_TRUE(request) << notes().back();
    save(std::move(*request));

    if (!c.failure.empty()) {
      EXPECT_EQ(notes().back(), "Couldn't save clip: " + c.failure);
      EXPECT_TRUE(log.matching("INFO saved ").empty());
      continue;
    }
    std::smatch m;
    const std::vector<std::string> saved = log.matching("INFO saved 6s (");
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(std::regex_match(
        saved[0], m, std::regex(R"(INFO saved 6s \(([0-9.]+)s actual, (\d+) segments\) → (.*))")));
    const double told = std::stod(m[1]);
    EXPECT_EQ(std::stoul(m[2]), c.joined);
    // The length told is the file's own, and the joined footage is all in it.
    EXPECT_NEAR(told, probed_seconds(m[3].str()), 0.051);
    EXPECT_NEAR(told, static_cast<double>(c.joined), 0.1);
    const std::string why_line = fmt::format("INFO clip: {:.1f}s of 6s: {}", told, c.why);
    EXPECT_EQ(log.contains(why_line), !c.why.empty()) << why_line;
    // The banner says why too.
    const std::string of_line = fmt::format("\n{} of 6 seconds: {}", static_cast<int>(told), c.why);
    EXPECT_EQ(saved_banner().find(of_line) != std::string::npos, !c.why.empty()) << saved_banner();
    // Nothing of the ring points at a file that is gone.
    for (const Segment& s : ring_->snapshot(45)) EXPECT_TRUE(fs::exists(s.path)) << s.path;
  }
}

// Every file of the footage gone (the segment folder deleted): told, and
// nothing staged.
TEST_F(ClipFaultsTest, FootageWhoseFilesAreAllGoneIsToldAndStagesNothing) {
  add_segment("seg-000001.ts");
  add_segment("seg-000002.ts");
  fs::remove_all(recorder_->segment_dir());
  controller_->do_clip(30);
  EXPECT_FALSE(take_request());
  EXPECT_EQ(notes().back(),
            "Couldn't save clip: the buffered footage is gone: its files were deleted");
  EXPECT_EQ(entries_in(staging_root()), 0u);
  EXPECT_TRUE(ring_->snapshot(30).empty());
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kFailed);
}

// Killed while joining (or with the request still queued): the staged
// links and the recorded request outlive the process; the next start joins
// them into the clip folder the killed join had begun, and removes the
// hidden partial files cut-off joins left, with their then-empty folders.
TEST_F(ClipFaultsTest, AClipCutOffByACrashIsSavedAtTheNextStart) {
  auto made = testing::make_segments(recorder_->segment_dir() / "run-a", {.count = 3});
  ASSERT_TRUE(made) << made.error().chain();
  for (const Segment& s : *made) ring_->push(s);
  controller_->do_clip(3);
  auto cut_off = take_request();
  ASSERT_TRUE(cut_off);
  const fs::path staged = cut_off->segments.front().path.parent_path();
  const fs::path clip_dir = clips_ / "_unsorted" / clipper::clip_folder_name(cut_off->requested_at);
  // What the killed join had written, and what earlier crashes left.
  const fs::path partial = fs::path(clipper::kPartialLandscapeName);
  testing::write_file(clip_dir / partial, "half a clip");
  testing::write_file(clips_ / "place7" / "2020-01-01-000000" / partial, "older");
  testing::write_file(clips_ / "place7" / "2020-01-02-000000" / partial, "older");
  testing::write_file(clips_ / "place7" / "2020-01-02-000000" / "notes.txt", "the user's");
  fs::create_directories(clips_ / "place7" / "2020-01-03-000000");
  fs::create_symlink(clips_ / "place7" / "2020-01-02-000000" / "notes.txt",
                     clips_ / "place7" / "2020-01-03-000000" / partial);
  // Staging cut off before its request was recorded, and a damaged request.
  fs::create_directories(staging_root() / "1-1");
  testing::write_file(staging_root() / "1-1" / "000000-seg-000001.ts", "ts");
  fs::create_directories(staging_root() / "1-2");
  testing::write_file(staging_root() / "1-2" / request_file::kFileName, "zentrel clip request 1\n");
  // The process ends: its buffer goes, the staged links stay.
  cut_off.reset();
  ring_->drain_to_disk();

  LogCapture log;
  auto left = controller::recover_staging(app_.temp);
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(left->removed, 2u);
  ASSERT_EQ(left->unfinished.size(), 1u);
  EXPECT_EQ(left->unfinished[0].seconds, 3u);
  EXPECT_EQ(left->unfinished[0].segments.size(), 3u);
  EXPECT_EQ(log.matching("WARN clip staging: ").size(), 1u);
  EXPECT_TRUE(log.contains(fmt::format("WARN clip staging: {} holds no clip to finish (reading ",
                                       (staging_root() / "1-2").string())));
  EXPECT_EQ(clipper::remove_unfinished_joins(app_), 3u);
  EXPECT_FALSE(fs::exists(clips_ / "place7" / "2020-01-01-000000"));
  EXPECT_EQ(testing::read_file(clips_ / "place7" / "2020-01-02-000000" / "notes.txt"),
            "the user's");
  EXPECT_FALSE(fs::exists(clips_ / "place7" / "2020-01-02-000000" / partial));
  EXPECT_TRUE(fs::is_symlink(clips_ / "place7" / "2020-01-03-000000" / partial));

  auto [tx, rx] = make_channel<ClipRequest>(1);
  { auto no_sender = std::move(tx); }
  clipper::run(app_, joins_, exports_, std::move(rx), notifier_, std::move(left->unfinished));
  const fs::path landscape = clip_dir / clipper::kLandscapeName;
  EXPECT_TRUE(log.contains(
      fmt::format("INFO saved 3s (3.0s actual, 3 segments) → {}", landscape.string())));
  EXPECT_NEAR(probed_seconds(landscape), 3.0, 0.1);
  EXPECT_FALSE(fs::exists(clip_dir / partial));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(entries_in(staging_root()), 0u);
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kSaved);
}

}  // namespace
}  // namespace zentrel::controller_test
