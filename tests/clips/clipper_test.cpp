#include "clips/clipper.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/folder_bookmark.h"
#include "game/game_resolver.h"
#include "handoff/clip_feedback.h"
#include "notifications/queue.h"
#include "platform/ffbin.h"
#include "support/segment_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::LogCapture;

// The wall-clock reading y-m-d hh:mm:ss at `offset` east of UTC.
LocalTime local_time(int y, unsigned m, unsigned d, int hh, int mm, int ss, seconds offset) {
  const sys_days day = year{y} / month{m} / std::chrono::day{d};
  const sys_seconds local = day + hours{hh} + minutes{mm} + seconds{ss};
  return LocalTime{.utc = system_clock::time_point(local - offset), .utc_offset = offset};
}

std::string run_text(std::vector<std::string> argv) {
  auto run = run_and_capture(std::move(argv));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error().chain());
  return run ? run->stdout_text : "";
}

void write_script(const fs::path& path, const std::string& text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

bool postprocess_thread_exists() {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testing::read_file(task.path() / "comm") == "postprocess\n") return true;
  return false;
}

class ClipperTest : public ::testing::Test {
 protected:
  ClipperTest() {
    fs::create_directories(temp());
    Config config;
    config.output_dir = out();
    config.also_vertical = false;
    EXPECT_TRUE(app_.config.save(config).has_value());
    use_system_ffmpeg();
  }

  void use_system_ffmpeg() { app_.encoder.reset(ffbin::SearchRoots::system()); }

  // Runs the worker over `request` until its channel closes.
  void run_worker(ClipRequest request, std::shared_ptr<Notifier> notifier) {
    auto [tx, rx] = make_channel<ClipRequest>(1);
    EXPECT_FALSE(tx.try_send(std::move(request)).has_value());
    { auto last_sender = std::move(tx); }
    clipper::run(app_, joins_, exports_, std::move(rx), std::move(notifier));
  }

  fs::path root() const { return root_.path(); }
  fs::path out() const { return root() / "out"; }
  fs::path temp() const { return root() / "tmp"; }
  fs::path staging(const std::string& name) const {
    return temp() / "zentrel" / "clip-staging" / name;
  }
  fs::path concat_list() const {
    return temp() / "zentrel" / fmt::format("concat-{}.txt", ::getpid());
  }

  testing::TempDir root_;
  testing::ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (root_.path() / "config").string()};
  testing::ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};
  App app_{{.config_file = root_.path() / "config" / "Zentrel" / "config.toml",
            .game_cache_file = root_.path() / "config" / "Zentrel" / "games-cache.json"}};
  clipper::Joins joins_;
  postprocess::Exporter exports_{app_.encoder, {}};  // clips here ask for no 9:16 copy
};

TEST_F(ClipperTest, NamesFoldersAndWritesTheConcatList) {
  // Names in every script; slugs an earlier version kept ("pok-mon-...")
  // with and without a folder written by it.
  testing::write_file(root() / "config" / "Zentrel" / "games-cache.json", R"({
      "1818": {"name": "Adopt Me!"}, "7": {"name": "\ud83c\udfe1\ud83d\udd25"},
      "20": {"name": "Pok\u00e9mon Brick Bronze", "old_folder": "pok-mon-brick-bronze"},
      "21": {"name": "Caf\u00e9 World", "old_folder": "caf-world"},
      "22": "natural-disaster",
      "30": {"name": "\u30dd\u30b1\u30e2\u30f3"}, "31": {"name": "\u0414\u043e\u043a\u0442\u043e\u0440"}})");
  app_.game_names.load_persisted();
  fs::create_directories(out() / "pok-mon-brick-bronze" / "2025-01-01-000000");
  struct GameCase {
    std::optional<uint64_t> place;
    std::string folder, title;
  };
  for (const GameCase& c : std::vector<GameCase>{
           {1818, "adopt-me", "Adopt Me!"},
           {1819, "place1819", "place1819"},
           {7, "place7", "\U0001F3E1\U0001F525"},  // emoji only: no letters for a folder
           {20, "pok-mon-brick-bronze", "Pok\u00e9mon Brick Bronze"},  // its old folder is there
           {21, "cafe-world", "Caf\u00e9 World"},         // no folder by the old rule: the new name
           {22, "natural-disaster", "natural-disaster"},  // name not known yet
           {30, "\u30dd\u30b1\u30e2\u30f3", "\u30dd\u30b1\u30e2\u30f3"},
           {31, "\u0434\u043e\u043a\u0442\u043e\u0440", "\u0414\u043e\u043a\u0442\u043e\u0440"},
           {std::nullopt, "_unsorted", "Roblox"}}) {
    const std::string folder = clipper::game_folder_name(app_.game_names, c.place, out());
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(clipper::game_title(app_.game_names, c.place, folder), c.title);
  }

  struct TimeCase {
    LocalTime at;
    std::string folder;
  };
  for (const TimeCase& c : std::vector<TimeCase>{
           {local_time(2025, 3, 14, 15, 30, 12, hours{1}), "2025-03-14-153012"},
           {local_time(2025, 3, 14, 15, 30, 12, -hours{5} - minutes{30}), "2025-03-14-153012"},
           {local_time(2024, 12, 31, 23, 59, 59, hours{14}), "2024-12-31-235959"},
           {local_time(2025, 1, 1, 0, 0, 0, seconds{0}), "2025-01-01-000000"}})
    EXPECT_EQ(clipper::clip_folder_name(c.at), c.folder);

  struct ListCase {
    std::vector<Segment> segments;
    std::string text;
  };
  const std::vector<ListCase> lists = {
      {{}, ""},
      {{{"/t/s/000000-seg-000004.ts", seconds{1}}, {"/t/s/000001-seg-000005.ts", seconds{1}}},
       "file '/t/s/000000-seg-000004.ts'\nduration 1.000000\n"
       "file '/t/s/000001-seg-000005.ts'\nduration 1.000000\n"},
      {{{"/home/o'brien/it's.ts", milliseconds{1500}}},
       "file '/home/o'\\''brien/it'\\''s.ts'\nduration 1.500000\n"},
      {{{"/t/caf\xE9/a b.ts", nanoseconds{999'999'600}}},
       "file '/t/caf\xEF\xBF\xBD/a b.ts'\nduration 1.000000\n"},
  };
  for (const ListCase& c : lists) EXPECT_EQ(clipper::concat_list_text(c.segments), c.text);
}

TEST_F(ClipperTest, JoinsStagedSegmentsIntoASeamlessClipInTheGameFolder) {
  testing::write_file(root() / "config" / "Zentrel" / "games-cache.json",
                      R"({"1818": {"name": "Adopt Me!"}})");
  app_.game_names.load_persisted();
  // A user name with an apostrophe ends up in the staged paths.
  const fs::path staged = staging("4242-17 o'brien");
  auto segments = testing::make_segments(staged, {.count = 3});
  ASSERT_TRUE(segments) << segments.error().chain();
  LogCapture logs;
  auto notifier = std::make_shared<Notifier>(app_.banners);

  run_worker(ClipRequest{.place_id = 1818,
                         .job_id = "57274c8e-5cea-475a-abc1-10b70ffad4ef",
                         .server_address = "10.26.0.137",
                         .segments = *segments,
                         .requested_at = local_time(2025, 3, 14, 15, 30, 12, hours{1}),
                         .seconds = 3},
             notifier);

  const fs::path clip_dir = out() / "adopt-me" / "2025-03-14-153012";
  const fs::path landscape = clip_dir / "landscape.mp4";
  ASSERT_TRUE(fs::is_regular_file(landscape));
  EXPECT_TRUE(
      logs.contains(fmt::format("INFO clip: writing to {} (3 segments, ~3s)", clip_dir.string())));
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO saved 3s (3.0s actual, 3 segments) → {}", landscape.string())));
  EXPECT_TRUE(logs.contains(
      fmt::format("DEBUG queueing notification (auth pending): ClipSaved {{ path: \"{}\" }}",
                  landscape.string())));
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kSaved);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(concat_list()));
  EXPECT_FALSE(postprocess_thread_exists());  // also_vertical is off

  // Every frame of every segment, one frame period apart across boundaries.
  EXPECT_EQ(run_text({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=nb_frames,duration", "-of", "default=noprint_wrappers=1",
                      landscape.string()}),
            "duration=3.000000\nnb_frames=180\n");
  std::istringstream pts_text(
      run_text({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                "-of", "csv=p=0", landscape.string()}));
  std::vector<int64_t> pts;
  for (int64_t value; pts_text >> value;) pts.push_back(value);
  std::sort(pts.begin(), pts.end());
  std::set<int64_t> steps;
  for (size_t i = 1; i < pts.size(); ++i) steps.insert(pts[i] - pts[i - 1]);
  EXPECT_EQ(pts.size(), 180u);
  EXPECT_EQ(steps.size(), 1u) << "frame steps vary at segment boundaries";

  // Standard tags, for file managers and players; the server stays out
  // unless the user asks for it.
  EXPECT_EQ(run_text({"ffprobe", "-v", "error", "-show_entries", "format_tags=title,date,comment",
                      "-of", "default=noprint_wrappers=1", landscape.string()}),
            "TAG:title=Adopt Me! · 2025-03-14 15:30\n"
            "TAG:date=2025-03-14T15:30:12+01:00\n"
            "TAG:comment=Roblox place 1818\n");
}

// F10 again with nothing recorded since: no second copy, and the banner
// points at the clip already saved. New footage, or a saved clip deleted
// since, is joined as usual.
TEST_F(ClipperTest, ARequestWithNothingNewPointsAtTheClipSavedBefore) {
  auto made = testing::make_segments(root() / "ring", {.count = 2});
  ASSERT_TRUE(made) << made.error().chain();
  const std::vector<Segment> footage = *made;
  const std::vector<Segment> newer = {footage.back()};
  int staged_count = 0;
  // A request staged as the Controller stages it: links in a folder of its own.
  const auto request = [&](const std::vector<Segment>& shown, int second) {
    const fs::path folder = staging(fmt::format("1-{}", staged_count++));
    fs::create_directories(folder);
    std::vector<Segment> links;
    for (const Segment& s : shown) {
      Segment link = s;
      link.path = folder / s.path.filename();
      fs::create_hard_link(s.path, link.path);
      links.push_back(std::move(link));
    }
    return ClipRequest{.segments = std::move(links),
                       .footage = shown,
                       .requested_at = local_time(2025, 3, 14, 15, 30, second, seconds{0}),
                       .seconds = 30};
  };
  // One worker for every request, each outcome awaited before the next.
  auto [tx, rx] = make_channel<ClipRequest>(1);
  std::thread worker([&, rx = std::move(rx)]() mutable {
    clipper::run(app_, joins_, exports_, std::move(rx), std::make_shared<Notifier>(app_.banners));
  });
  const auto handled = [&](ClipRequest r) {
    const uint64_t before = app_.clip_outcome.epoch();
    EXPECT_FALSE(tx.try_send(std::move(r)).has_value());
    return testing::wait_until([&] { return app_.clip_outcome.epoch() > before; });
  };
  const fs::path game = out() / "_unsorted";
  const fs::path first = game / "2025-03-14-153010" / "landscape.mp4";
  const fs::path other = game / "2025-03-14-153014" / "landscape.mp4";
  LogCapture logs;
  ASSERT_TRUE(handled(request(footage, 10)));
  ASSERT_TRUE(handled(request(footage, 12)));  // nothing new
  ASSERT_TRUE(handled(request(newer, 14)));    // other footage
  fs::remove_all(other.parent_path());         // the user deleted that clip
  ASSERT_TRUE(handled(request(newer, 16)));
  { auto last_sender = std::move(tx); }
  worker.join();

  EXPECT_TRUE(fs::is_regular_file(first));
  EXPECT_FALSE(fs::exists(game / "2025-03-14-153012"));
  EXPECT_TRUE(fs::is_regular_file(game / "2025-03-14-153016" / "landscape.mp4"));
  EXPECT_EQ(logs.matching("INFO clip: nothing new since the last clip; it stays "),
            std::vector<std::string>{"INFO clip: nothing new since the last clip; it stays " +
                                     first.string()});
  const std::string banner_of_first = fmt::format(
      "DEBUG queueing notification (auth pending): ClipSaved {{ path: \"{}\" }}", first.string());
  EXPECT_EQ(logs.matching(banner_of_first).size(), 2u);
  EXPECT_EQ(logs.matching("INFO saved ").size(), 3u);
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kSaved);
  EXPECT_TRUE(fs::is_empty(temp() / "zentrel" / "clip-staging"));
}

// The server (whose job id lets anyone with the clip join it) is named only
// when the setting asks for it.
TEST(ClipMetadata, TagsFollowWhatIsKnownAndWhatTheUserAllows) {
  const LocalTime at = local_time(2026, 1, 2, 3, 4, 5, -hours{5} - minutes{30});
  const std::string job = "57274c8e-5cea-475a-abc1-10b70ffad4ef";
  struct Case {
    std::optional<uint64_t> place;
    std::string job_id, address;
    bool tag_server_details;
    std::optional<std::string> comment;  // none: no comment tag
  } cases[] = {
      {std::nullopt, "", "", false, std::nullopt},
      {std::nullopt, job, "10.26.0.137", true, std::nullopt},
      {7, job, "10.26.0.137", false, "Roblox place 7"},
      {7, job, "10.26.0.137", true, "Roblox place 7; server " + job + "; address 10.26.0.137"},
      {7, job, "", true, "Roblox place 7; server " + job},
      {7, "", "", true, "Roblox place 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("place {} job {:?} on {}", c.place.value_or(0), c.job_id,
                             c.tag_server_details));
    const ClipRequest request{
        .place_id = c.place, .job_id = c.job_id, .server_address = c.address, .requested_at = at};
    const std::string game = c.place ? "place7" : "Roblox";
    std::vector<std::string> want = {
        "-metadata", fmt::format("title={} · 2026-01-02 03:04", c.place ? "place7" : "Roblox"),
        "-metadata", "date=2026-01-02T03:04:05-05:30"};
    if (c.comment) want.insert(want.end(), {"-metadata", "comment=" + *c.comment});
    EXPECT_EQ(clipper::metadata_args(request, game, c.tag_server_details), want);
  }
}

// The segments are copied as they are: the join never re-encodes.
TEST(ClipJoin, StreamCopiesTheListWithItsTags) {
  EXPECT_EQ(
      clipper::join_command("/usr/bin/ffmpeg", "/t/concat-1.txt",
                            {"-metadata", "title=Roblox · 2026-01-02 03:04"},
                            "/o/g/2025-03-14-153012/.landscape.partial.mp4"),
      (std::vector<std::string>{
          "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0",
          "-i", "/t/concat-1.txt", "-c", "copy", "-metadata", "title=Roblox · 2026-01-02 03:04",
          "-movflags", "+faststart", "-y", "/o/g/2025-03-14-153012/.landscape.partial.mp4"}));
}

// Two clips in one second, or a clock set back: each clip gets a folder of
// its own and an earlier clip stays as it was.
TEST_F(ClipperTest, ATakenClipFolderNameGivesAFreeOne) {
  const fs::path game = out() / "_unsorted";
  testing::write_file(game / "2025-03-14-153012" / "landscape.mp4", "earlier clip");
  fs::create_directories(game / "2025-03-14-153012 (2)");
  auto segments = testing::make_segments(staging("1-1"), {.count = 1});
  ASSERT_TRUE(segments) << segments.error().chain();

  auto saved = clipper::handle_request(
      app_, joins_, exports_,
      ClipRequest{.segments = *segments,
                  .requested_at = local_time(2025, 3, 14, 15, 30, 12, seconds{0}),
                  .seconds = 1});
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->landscape, game / "2025-03-14-153012 (3)" / "landscape.mp4");
  EXPECT_TRUE(fs::is_regular_file(saved->landscape));
  EXPECT_EQ(testing::read_file(game / "2025-03-14-153012" / "landscape.mp4"), "earlier clip");
  EXPECT_TRUE(fs::is_empty(game / "2025-03-14-153012 (2)"));
}

// One failing request, what it must report and leave behind.
struct Failure {
  std::string name;
  bool with_segments = true;
  // Prepares the case; gets the case's output folder and fake-program folder.
  std::function<void(const fs::path& out, const fs::path& bin)> arrange;
  std::function<std::string(const fs::path& out, const fs::path& list)> reason;
  // The innermost cause the banner adds to the reason, in words; empty: none.
  std::string cause;
  bool clip_dir_stays = false;
  bool list_stays = false;
  bool warns_about_output = false;
};

TEST_F(ClipperTest, FailuresReportTheirReasonAndCleanUp) {
  const auto clip_dir_of = [](const fs::path& out) {
    return out / "_unsorted" / "2025-03-14-153012";
  };
  const auto fake_ffmpeg = [this](const fs::path& bin, const std::string& body) {
    testing::write_fake_encoder(bin / "ffmpeg", body);
    app_.encoder.reset({.fixed_dirs = {bin}});
  };
  const std::vector<Failure> failures = {
      {.name = "no segments",
       .with_segments = false,
       .reason = [](auto&, auto&) { return std::string("no segments to concat"); }},
      {.name = "ffmpeg missing",
       .arrange = [this](auto&, auto&) { app_.encoder.reset({}); },
       .reason = [](auto&, auto&) { return std::string("ffmpeg not found"); },
       .list_stays = true},
      {.name = "ffmpeg cannot start",
       .arrange =
           [&](auto&, const fs::path& bin) {
             // Found while it ran; unable to start by the time of the join.
             fake_ffmpeg(bin, "exit 0\n");
             ASSERT_TRUE(app_.encoder.get());
             write_script(bin / "ffmpeg", "#!/nonexistent/sh\n");
           },
       .reason = [](auto&, auto&) { return std::string("running ffmpeg concat"); },
       .cause = "No such file or directory",
       .list_stays = true},
      {.name = "ffmpeg fails after writing part of the clip",
       .arrange =
           [&](auto&, const fs::path& bin) {
             fake_ffmpeg(bin, "for a; do last=$a; done\necho partial > \"$last\"\nexit 1\n");
           },
       .reason =
           [](auto&, auto&) {
             return std::string("ffmpeg concat exited with status exit status: 1");
           }},
      {.name = "clip folder uncreatable",
       .arrange = [](const fs::path& out,
                     auto&) { testing::write_file(out / "_unsorted", "not a folder"); },
       .reason = [&](const fs::path& out,
                     auto&) { return "creating clip dir " + clip_dir_of(out).string(); },
       .cause = "Not a directory"},
      {.name = "output folder uncreatable",
       .arrange = [](const fs::path& out, auto&) { testing::write_file(out, "not a folder"); },
       .reason = [&](const fs::path& out,
                     auto&) { return "creating clip dir " + clip_dir_of(out).string(); },
       .cause = "Not a directory",
       .warns_about_output = true},
      {.name = "concat list uncreatable",
       .arrange = [&](auto&, auto&) { fs::create_directories(concat_list()); },
       .reason = [](auto&,
                    const fs::path& list) { return "creating concat list " + list.string(); },
       .cause = "Is a directory"},
  };

  for (size_t i = 0; i < failures.size(); ++i) {
    const Failure& f = failures[i];
    SCOPED_TRACE(f.name);
    const fs::path case_root = root() / fmt::format("case{}", i);
    const fs::path out = case_root / "out";
    const fs::path bin = case_root / "bin";
    fs::create_directories(bin);
    std::error_code ignored;
    fs::remove_all(concat_list(), ignored);
    app_.output_folder.choose(out);
    use_system_ffmpeg();
    if (f.arrange) f.arrange(out, bin);

    const fs::path staged = staging(fmt::format("{}-1", i));
    std::vector<Segment> segments;
    if (f.with_segments) {
      for (int k = 0; k < 2; ++k) {
        fs::path path = staged / fmt::format("00000{}-seg-00000{}.ts", k, k + 3);
        // One MPEG-TS packet's worth: the check before the join passes it.
        testing::write_file(path, "\x47" + std::string(187, 's'));
        segments.push_back({path, seconds{1}});
      }
    }
    LogCapture logs;
    run_worker(ClipRequest{.segments = segments,
                           .requested_at = local_time(2025, 3, 14, 15, 30, 12, seconds{0}),
                           .seconds = 2},
               std::make_shared<Notifier>(app_.banners));

    const std::string reason = f.reason(out, concat_list());
    EXPECT_TRUE(logs.contains("ERROR clip save failed: " + reason)) << reason;
    // The banner names the cause at the end of the chain.
    const std::string banner = f.cause.empty() ? reason : reason + ": " + f.cause;
    EXPECT_TRUE(logs.contains(fmt::format(
        "DEBUG queueing notification (auth pending): ClipFailed {{ reason: \"{}\" }}", banner)))
        << banner;
    EXPECT_FALSE(logs.contains("INFO saved"));
    EXPECT_EQ(logs.contains(fmt::format("WARN clip: creating output_dir {} failed (continuing): ",
                                        out.string())),
              f.warns_about_output);
    EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kFailed);
    EXPECT_FALSE(fs::exists(staged));
    // No half-written clip is ever left under the clip's name.
    EXPECT_EQ(fs::is_directory(clip_dir_of(out)), f.clip_dir_stays);
    EXPECT_EQ(fs::is_regular_file(concat_list()), f.list_stays);
  }
}

// Runs only inside the outer test below, in a private mount namespace where
// ZENTREL_FULL_DISK is a tiny file system: the clip cannot fit.
TEST_F(ClipperTest, FullDiskInner) {
  const char* full = std::getenv("ZENTREL_FULL_DISK");
  if (!full) GTEST_SKIP() << "run by FullDiskLeavesNoClipAndSaysSo";
  const fs::path out = full;
  app_.output_folder.choose(out);
  auto segments =
      testing::make_segments(staging("full"), {.count = 3, .width = 1280, .height = 720});
  ASSERT_TRUE(segments) << segments.error().chain();
  LogCapture logs;
  run_worker(ClipRequest{.segments = *segments,
                         .requested_at = local_time(2025, 3, 14, 15, 30, 12, seconds{0}),
                         .seconds = 3},
             std::make_shared<Notifier>(app_.banners));
  const fs::path clip_dir = out / "_unsorted" / "2025-03-14-153012";
  const std::string reason = "disk full: no room for the clip in " + clip_dir.string();
  EXPECT_TRUE(logs.contains(fmt::format(
      "DEBUG queueing notification (auth pending): ClipFailed {{ reason: \"{}\" }}", reason)))
      << testing::read_file("/proc/self/mounts");
  EXPECT_FALSE(fs::exists(clip_dir));
}

TEST_F(ClipperTest, FullDiskLeavesNoClipAndSaysSo) {
  const fs::path full = root() / "full";
  fs::create_directories(full);
  auto run = run_and_capture(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=16k tmpfs \"$1\" && ZENTREL_FULL_DISK=\"$1\" exec \"$2\" "
       "--gtest_filter=ClipperTest.FullDiskInner",
       "sh", full.string(), fs::read_symlink("/proc/self/exe").string()});
  ASSERT_TRUE(run) << run.error().chain();
  if (run->status.code != 0 && run->stderr_text.find("mount") != std::string::npos)
    GTEST_SKIP() << "needs root for a private mount: " << run->stderr_text;
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

}  // namespace
}  // namespace zentrel
