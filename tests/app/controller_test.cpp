#include "app/controller.h"
#include "base/disk_space.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/controller_fixture.h"
#include "support/segment_fixture.h"

namespace zentrel::controller_test {
namespace {

// Answers open() with a chosen result (an error: the launcher did not
// start) and remembers the targets.
class ScriptedOpener : public platform::Opener {
 public:
  explicit ScriptedOpener(Result<ExitStatus> answer) : answer_(std::move(answer)) {}
  Result<void> open(std::string_view target, ExitHandler on_exit) override {
    opened.emplace_back(target);
    if (!answer_) return fail(answer_.error());
    if (on_exit) on_exit(answer_);
    return {};
  }
  void reveal(const fs::path&, RevealHandler) override {}
  std::vector<std::string> opened;

 private:
  Result<ExitStatus> answer_;
};

// ---- Clips ----------------------------------------------------------------

TEST_F(ControllerTest, DebounceCountsFromTheLastRequestThatPassed) {
  add_segment("seg-000001.ts");
  struct Case {
    std::vector<std::chrono::nanoseconds> presses;  // offsets from the first
    std::string outcomes;                           // per press: accepted or ignored
    std::string ignored_after;                      // elapsed, as logged
  };
  const std::vector<Case> cases = {
      {{0ms, 400ms, 1000ms}, "AIA", "400ms"},       {{0ms, 412500us}, "AI", "412.5ms"},
      {{0ms, 999'999'999ns}, "AI", "999.999999ms"}, {{0ms, 0ms}, "AI", "0ns"},
      {{0ms, 1s, 1500ms}, "AAI", "500ms"},          {{0ms, 1'000'000'001ns, 2500ms}, "AAA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes + " " + c.ignored_after);
    auto controller = make_controller(scripted_hooks());
    LogCapture log;
    const auto start = clock_->steady_now();
    for (size_t i = 0; i < c.presses.size(); ++i) {
      clock_->set(start + c.presses[i]);
      const size_t banners = notes().size();
      const uint64_t epoch = app_.clip_outcome.epoch();
      controller->do_clip(30);
      const bool accepted = take_request().has_value();
      EXPECT_EQ(accepted, c.outcomes[i] == 'A') << "press " << i;
      if (!accepted) {
        EXPECT_EQ(notes_since(banners), std::vector<std::string>{kSlowDown});
        EXPECT_EQ(app_.clip_outcome.epoch(), epoch + 1);
        EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kFailed);
      }
    }
    std::vector<std::string> expected;
    if (!c.ignored_after.empty())
      expected.push_back("INFO clip request ignored: " + c.ignored_after +
                         " since previous (debounce 1s)");
    EXPECT_EQ(log.matching("clip request ignored"), expected);
    advance(1h);
  }
}

TEST_F(ControllerTest, FreeSpaceBelowOneGibRejectsBeforeAnythingIsStaged) {
  add_segment("seg-000001.ts");
  struct Case {
    std::optional<uint64_t> free_bytes;
    std::optional<std::string> warning;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},  // the query failed: no check
      {1'073'741'824, std::nullopt},
      {1'073'741'823, "WARN clip rejected: only 1024.0 MiB free in " + clips_.string()},
      {0, "WARN clip rejected: only 0.0 MiB free in " + clips_.string()},
      {157'286'400 + 52'429, "WARN clip rejected: only 150.1 MiB free in " + clips_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_bytes.value_or(UINT64_MAX));
    auto controller = make_controller(scripted_hooks());
    fs::remove_all(staging_root());
    LogCapture log;
    free_bytes_ = c.free_bytes;
    const size_t banners = notes().size();
    controller->do_clip(30);
    const bool accepted = take_request().has_value();
    EXPECT_EQ(accepted, !c.warning);
    if (c.warning) {
      EXPECT_EQ(log.matching("clip rejected"), std::vector<std::string>{*c.warning});
      EXPECT_EQ(notes_since(banners), std::vector<std::string>{kDiskFull});
      EXPECT_FALSE(fs::exists(staging_root()));
      // The rejected request still counts for the debounce.
      free_bytes_ = 100ull << 30;
      advance(500ms);
      controller->do_clip(30);
      EXPECT_FALSE(take_request());
      EXPECT_EQ(notes().back(), kSlowDown);
    }
    advance(1h);
  }
}

TEST_F(ControllerTest, MissingOutputFolderSkipsTheRealFreeSpaceCheck) {
  EXPECT_TRUE(available_bytes(root_.path()).value_or(0) > 0);
  EXPECT_FALSE(available_bytes(root_.path() / "missing"));

  Config config = Config::defaults();
  config.output_dir = root_.path() / "not-yet";
  ASSERT_TRUE(app_.config.save(config));
  auto controller = make_controller(controller::Hooks{});
  add_segment("seg-000001.ts");
  controller->do_clip(30);
  EXPECT_TRUE(take_request());
  EXPECT_FALSE(fs::exists(root_.path() / "not-yet"));  // the worker creates it
}

TEST_F(ControllerTest, EmptyRingSendsBufferEmptyAndStagesNothing) {
  const uint64_t epoch = app_.clip_outcome.epoch();
  controller_->do_clip(30);
  EXPECT_FALSE(take_request());
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "Nothing to clip yet: Roblox isn't being captured — make sure it's "
                         "running with its window open."});
  EXPECT_EQ(app_.clip_outcome.epoch(), epoch + 1);
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kFailed);
  EXPECT_FALSE(fs::exists(staging_root()));
  EXPECT_TRUE(log_.contains("INFO clip requested: last 30s"));
  EXPECT_TRUE(log_.matching("WARN").empty());
}

TEST_F(ControllerTest, StagedSegmentsAreHardLinksNamedByIndex) {
  add_segment("seg-000121.ts");
  add_segment("seg-000122.ts");
  const Segment a = add_segment("seg-000123.ts");
  const Segment b = add_segment("seg-000124.ts", 700ms);
  const auto before = std::chrono::system_clock::now();
  controller_->do_clip(1);  // 0.7 s is short of one second: two segments
  auto request = take_request();
  ASSERT_TRUE(request);

  ASSERT_EQ(request->segments.size(), 2u);
  const fs::path folder = request->segments[0].path.parent_path();
  EXPECT_EQ(folder.parent_path(), staging_root());
  EXPECT_TRUE(folder.filename().string().starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(request->segments[0].path.filename(), "000000-seg-000123.ts");
  EXPECT_EQ(request->segments[1].path.filename(), "000001-seg-000124.ts");
  EXPECT_EQ(request->segments[0].duration, a.duration);
  EXPECT_EQ(request->segments[1].duration, b.duration);
  EXPECT_EQ(request->footage, (std::vector<Segment>{a, b}));
  // The links, and the request recorded beside them for the next start.
  EXPECT_EQ(entries_in(folder), 3u);
  EXPECT_TRUE(fs::is_regular_file(folder / "request.txt"));
  for (size_t i = 0; i < 2; ++i) {
    struct stat original {
    }, staged{};
    ASSERT_EQ(::stat((i == 0 ? a : b).path.c_str(), &original), 0);
    ASSERT_EQ(::stat(request->segments[i].path.c_str(), &staged), 0);
    EXPECT_EQ(staged.st_ino, original.st_ino);
    EXPECT_EQ(staged.st_nlink, 2u);
  }
  // The ring may delete its files at once; the staged links keep the data.
  ring_->drain_to_disk();
  EXPECT_EQ(testing::read_file(request->segments[1].path), "seg-000124.ts");

  EXPECT_EQ(request->seconds, 1u);
  EXPECT_EQ(request->place_id, std::nullopt);
  EXPECT_GE(request->requested_at.utc, before);
  EXPECT_LE(request->requested_at.utc, std::chrono::system_clock::now());
  EXPECT_EQ(controller::staged_name(7, "/segments/seg-000001.ts"), "000007-seg-000001.ts");
  EXPECT_EQ(controller::staged_name(3, "/"), "seg3.ts");
  EXPECT_EQ(controller::staged_name(0, "/s/bad\xff.ts"), "000000-bad\xEF\xBF\xBD.ts");
}

// The place is that of the footage: known while joining or in a place, the
// server only while in it.
TEST_F(ControllerTest, RequestCarriesThePlaceOnlyWhileJoiningOrInGame) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<uint64_t> place;
    std::string job_id;
    std::string server_address;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "", ""},  // no log
      {{join_request(606)}, 606, "", ""},
      {{in_place(1818)}, 1818, "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab", "128.116.1.2"},
      {{kLost}, std::nullopt, "", ""},  // back in the lobby
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(next);
    ring_->drain_to_disk();
    lines(c.lines);
    Segment recorded{.path = recorder_->segment_dir() / fmt::format("seg-{:06}.ts", next++),
                     .duration = 1s,
                     .where = where_now()};
    testing::write_file(recorded.path, "ts");
    ring_->push(recorded);
    advance(2s);
    controller_->do_clip(30);
    auto request = take_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->place_id, c.place);
    EXPECT_EQ(request->job_id, c.job_id);
    EXPECT_EQ(request->server_address, c.server_address);
  }
}

// F10 after the player left files the last moments under their game; a
// clip in a new place after an hour in the menu holds that place's footage
// alone. Joined by the real clip worker.
TEST_F(ControllerTest, ClipIsFiledUnderThePlaceItsFootageShows) {
  Config config = Config::defaults();
  config.output_dir = clips_;
  config.also_vertical = false;
  ASSERT_TRUE(app_.config.save(config));
  clipper::Joins joins;
  postprocess::Exporter exports{app_.encoder, {}};
  const std::string job = "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab";

  struct Run {
    std::vector<std::string> lines;  // before the run's segments
    int segments;
    std::chrono::steady_clock::duration starts_after;  // since the previous run's last segment
  };
  struct Case {
    std::string name;
    std::vector<Run> runs;
    std::vector<std::string> lines_before_clip;
    uint64_t place;
    size_t segments;
    bool cut_at_pause;
  };
  const std::vector<Case> cases = {
      {"after leaving the game", {{{in_place(1818)}, 3, 0s}}, {kLost}, 1818, 3, false},
      {"a teleport joins both places",
       {{{in_place(1818)}, 2, 0s}, {{join_request(920), in_place(920)}, 2, 4s}},
       {},
       920,
       4,
       false},
      {"a new place after an hour in the menu",
       {{{in_place(1818)}, 2, 0s}, {{kLost, in_place(920)}, 2, 1h}},
       {},
       920,
       2,
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ring_->drain_to_disk();
    int total = 0;
    for (const Run& run : c.runs) total += run.segments;
    auto made = testing::make_segments(recorder_->segment_dir() / fmt::format("run-{}", i),
                                       {.count = total});
    ASSERT_TRUE(made) << made.error().chain();
    auto finished = std::chrono::steady_clock::now();
    size_t index = 0;
    for (const Run& run : c.runs) {
      lines(run.lines);
      finished += run.starts_after;
      for (int k = 0; k < run.segments; ++k) {
        Segment segment = (*made)[index++];
        segment.where = where_now();
        finished += 1s;
        segment.finished_at = finished;
        ring_->push(std::move(segment));
      }
    }
    lines(c.lines_before_clip);
    advance(2s);
    LogCapture log;
    controller_->do_clip(30);
    auto request = take_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->place_id, c.place);
    EXPECT_EQ(request->job_id, job);
    EXPECT_EQ(request->segments.size(), c.segments);
    EXPECT_EQ(log.matching("INFO clip: cut short at a ").size(), c.cut_at_pause ? 1u : 0u);

    auto saved = clipper::handle_request(app_, joins, exports, *request);
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(saved->landscape.parent_path().parent_path(),
              clips_ / fmt::format("place{}", c.place));
  }
}

TEST_F(ControllerTest, AtMostOneClipAssemblingAndOneWaiting) {
  add_segment("seg-000001.ts");
  controller_->do_clip(30);
  auto assembling = take_request();  // the worker took it
  ASSERT_TRUE(assembling);
  advance(1100ms);
  controller_->do_clip(30);  // waits in the channel
  ASSERT_EQ(entries_in(staging_root()), 2u);

  advance(1100ms);
  const size_t banners = notes().size();
  controller_->do_clip(30);
  EXPECT_TRUE(log_.contains("WARN clip request rejected: clipper still processing previous clip"));
  EXPECT_EQ(notes_since(banners), std::vector<std::string>{kBusy});
  EXPECT_EQ(entries_in(staging_root()), 2u);  // the third's folder is gone

  // Hotkey spam inside the debounce: every press ignored, nothing staged.
  for (int i = 0; i < 300; ++i) {
    advance(3ms);
    controller_->do_clip(30);
  }
  EXPECT_EQ(log_.matching("clip request ignored").size(), 300u);
  EXPECT_EQ(entries_in(staging_root()), 2u);

  // The worker is gone.
  clip_rx_.reset();
  advance(2s);
  controller_->do_clip(30);
  EXPECT_TRUE(log_.contains("WARN clipper channel closed"));
  EXPECT_EQ(notes().back(), "Couldn't save clip: clipper unavailable — try relaunching");
  EXPECT_EQ(entries_in(staging_root()), 2u);
  EXPECT_TRUE(fs::exists(assembling->segments[0].path));
}

TEST_F(ControllerTest, StagingFailureIsReportedAndLeavesNothingBehind) {
  add_segment("seg-000001.ts");
  // Something that cannot be linked took the segment's name (a file that is
  // merely gone is left out instead: see the clip fault tests).
  const Segment odd = add_segment("seg-000002.ts");
  fs::remove(odd.path);
  fs::create_directory(odd.path);
  const uint64_t epoch = app_.clip_outcome.epoch();
  controller_->do_clip(30);
  EXPECT_FALSE(take_request());
  // The banner names the cause in words; the log has the whole chain.
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "Couldn't save clip: could not stage clip: Operation not permitted"});
  const auto warned = log_.matching("WARN clip: staging segments failed: hard-linking ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].ends_with(": Operation not permitted (os error 1)")) << warned[0];
  EXPECT_EQ(entries_in(staging_root()), 0u);  // the first link went with its folder
  EXPECT_EQ(app_.clip_outcome.epoch(), epoch + 1);

  // A staging root that cannot be created: a file holds our folder's name.
  const fs::path ours = root_.path() / "tmp" / "zentrel";
  fs::remove_all(ours);
  testing::write_file(ours, "");
  advance(2s);
  controller_->do_clip(30);
  EXPECT_FALSE(take_request());
  EXPECT_EQ(notes().back(), "Couldn't save clip: could not stage clip: private temporary folder " +
                                ours.string() + " is not a real folder");
  EXPECT_TRUE(log_.matching("WARN clip: staging segments failed: creating staging dir ")
                  .back()
                  .ends_with("/tmp/zentrel is not a real folder"));
  EXPECT_EQ(app_.clip_outcome.latest().kind, ClipOutcome::Kind::kFailed);
}

// ---- Other actions ----------------------------------------------------------

TEST_F(ControllerTest, OpenFolderPreCreatesAndLogsTheOpenersAnswer) {
  const fs::path missing = root_.path() / "new" / "clips";
  const fs::path blocked = root_.path() / "file" / "clips";
  testing::write_file(root_.path() / "file", "");
  struct Case {
    fs::path folder;
    Result<ExitStatus> answer;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {missing,
       ExitStatus{.code = 0},
       {"INFO open_folder: opening " + missing.string(),
        "INFO open_folder: file manager opened " + missing.string()}},
      {missing,
       ExitStatus{.code = 3},
       {"INFO open_folder: opening " + missing.string(),
        "WARN open_folder: xdg-open exited with exit status: 3 for path " + missing.string()}},
      {missing,
       fail(Error("No such file or directory (os error 2)").context("spawning xdg-open")),
       {"INFO open_folder: opening " + missing.string(),
        "WARN open_folder: failed to start xdg-open for " + missing.string() +
            ": spawning xdg-open: No such file or directory (os error 2)"}},
      {blocked,
       ExitStatus{.code = 0},
       {"WARN open_folder: could not pre-create " + blocked.string() +
            " (continuing anyway): Not a directory (os error 20)",
        "INFO open_folder: opening " + blocked.string(),
        "INFO open_folder: file manager opened " + blocked.string()}},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.output_dir = c.folder;
    ASSERT_TRUE(app_.config.save(config));
    auto opener = std::make_shared<ScriptedOpener>(c.answer);
    platform::ScopedFake<platform::Opener> fake(app_.desktop.opener, opener);
    LogCapture log;
    controller_->do_open_folder();
    EXPECT_EQ(log.lines(), c.expected);
    EXPECT_EQ(opener->opened, std::vector<std::string>{c.folder.string()});
    if (c.folder == missing) {
      EXPECT_TRUE(fs::is_directory(missing));
    }
  }
}

TEST_F(ControllerTest, ActionLoopServesEachActionUntilEverySenderIsGone) {
  auto opener = std::make_shared<ScriptedOpener>(ExitStatus{.code = 0});
  platform::ScopedFake<platform::Opener> fake(app_.desktop.opener, opener);
  auto [tx, rx] = make_channel<Action>();
  std::thread loop([&, rx = std::move(rx)]() mutable { controller_->action_loop(std::move(rx)); });
  ASSERT_FALSE(tx.try_send(Action{Action::Clip{30}}));
  ASSERT_FALSE(tx.try_send(Action{Action::OpenFolder{}}));
  ASSERT_FALSE(tx.try_send(Action{Action::OpenSettings{}}));
  ASSERT_FALSE(tx.try_send(Action{Action::OpenSettings{}}));
  testing::write_file(root_.path() / "config" / "Zentrel" / "config.toml", "not = [toml");
  ASSERT_FALSE(tx.try_send(Action{Action::ConfigChanged{}}));
  { auto gone = std::move(tx); }
  loop.join();  // returns once the channel closes

  const std::vector<std::string> actions = log_.matching("controller: action");
  EXPECT_EQ(actions,
            (std::vector<std::string>{
                "INFO controller: action Clip(30s)", "INFO controller: action OpenFolder",
                "INFO controller: action OpenSettings", "INFO controller: action OpenSettings",
                "INFO controller: action ConfigChanged — reloading config"}));
  EXPECT_TRUE(log_.contains("INFO clip requested: last 30s"));
  EXPECT_EQ(opener->opened.size(), 1u);
  EXPECT_TRUE(app_.requests.take_settings_request());
  EXPECT_FALSE(app_.requests.take_settings_request());  // one request, one window
  const auto reload = log_.matching("WARN recorder.reload_method failed: ");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_NE(reload[0].find("parsing config"), std::string::npos) << reload[0];
  EXPECT_EQ(recorder_->method_name(), "fake");  // the old back end stays
}

TEST_F(ControllerTest, QuitStopsTheRecorderAndExitsWithZero) {
  const Segment segment = add_segment("seg-000001.ts");
  auto [tx, rx] = make_channel<Action>();
  ASSERT_FALSE(tx.try_send(Action{Action::Quit{}}));
  ASSERT_FALSE(tx.try_send(Action{Action::Clip{30}}));
  controller_->action_loop(std::move(rx));  // returns after Quit only because exit is scripted
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_TRUE(log_.contains("INFO controller: action Quit"));
  EXPECT_TRUE(log_.contains("INFO recorder stopped"));
  EXPECT_FALSE(log_.contains("clip requested"));
  EXPECT_FALSE(fs::exists(segment.path));
  EXPECT_EQ(ring_->snapshot(180).size(), 0u);
  EXPECT_TRUE(notes().empty());
}

TEST_F(ControllerTest, SpawnedLoopsRunAndQuitEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto spawn_then_quit = [&] {
    access_->granted.store(false);
    auto [tx, rx] = make_channel<Action>();
    Controller::spawn(make_controller(controller::Hooks{}), std::move(rx));
    // The state loop's start announces the missing permission.
    if (!testing::wait_until([&] { return !banners_->posted().empty(); })) std::_Exit(3);
    (void)tx.try_send(Action{Action::Quit{}});
    std::this_thread::sleep_for(10s);
    std::_Exit(4);
  };
  EXPECT_EXIT(spawn_then_quit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zentrel::controller_test

namespace zentrel {
namespace {
namespace fs = std::filesystem;

// Segments kept in memory (a tmpfs) and staged into the temporary folder on
// disk cannot be linked: they are copied, whole, owner-only.
TEST(StageSegments, SegmentsOnAnotherFileSystemAreCopied) {
  char pattern[] = "/dev/shm/zentrel-test-XXXXXX";
  if (!::mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm here";
  const fs::path memory(pattern);
  testing::TempDir disk;
  struct stat memory_st {
  }, disk_st{};
  ASSERT_EQ(::stat(memory.c_str(), &memory_st), 0);
  ASSERT_EQ(::stat(disk.path().c_str(), &disk_st), 0);
  if (memory_st.st_dev == disk_st.st_dev) {
    fs::remove_all(memory);
    GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  }
  const std::string big(300'000, 'x');
  testing::write_file(memory / "seg-000001.ts", "first");
  testing::write_file(memory / "seg-000002.ts", big);
  const std::vector<Segment> snapshot = {{.path = memory / "seg-000001.ts"},
                                         {.path = memory / "seg-000002.ts"}};
  auto staged = controller::stage_segments(snapshot, disk.path() / "staging" / "1-1");
  ASSERT_TRUE(staged) << staged.error().chain();
  ASSERT_EQ(staged->size(), 2u);
  fs::remove_all(memory);  // the ring may delete its files at once
  EXPECT_EQ(testing::read_file((*staged)[0].path), "first");
  EXPECT_EQ(testing::read_file((*staged)[1].path), big);
  struct stat copy {};
  ASSERT_EQ(::stat((*staged)[1].path.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zentrel
