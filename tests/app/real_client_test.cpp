// The real program against the game client as Linux players run it: the
// Sober-like stand-in (process "sober", Sober's window class, the client's
// log in Sober's folder with current clients' lines) and the studio under
// Wine. Game names come from a loopback name server.
#include <fstream>
#include <regex>
#include <set>

#include <unistd.h>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Client = testing::ProgramFixture::Client;

std::string probe_tags(const fs::path& clip) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format_tags=comment",
                              "-of", "default=nw=1:nk=1", clip.string()});
  return run ? run->stdout_text : "";
}

class RealClient : public ::testing::Test {
 protected:
  RealClient() {
    names_.set("/universes/v1/places/1818/universe", {.body = R"({"universeId": 18})"});
    names_.set("/v1/games?universeIds=18", {.body = R"({"data": [{"name": "Adopt Me!"}]})"});
    names_.set("/universes/v1/places/4242/universe", {.body = R"({"universeId": 42})"});
    names_.set("/v1/games?universeIds=42", {.body = R"({"data": [{"name": "Natural Disaster"}]})"});
    // The stand-in's join lines name universe place + 1, as current clients
    // name theirs: only the second request is made for those.
    names_.set("/v1/games?universeIds=1819", {.body = R"({"data": [{"name": "Adopt Me!"}]})"});
    names_.set("/v1/games?universeIds=4243", {.body = R"({"data": [{"name": "Natural Disaster"}]})"});
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\ntag_server_details = true\n");
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  std::string log() const { return program_.log(); }
  bool log_reaches(const std::string& needle, size_t times = 1, int seconds = 30) {
    return program_.wait_for_log(needle, std::chrono::seconds(seconds), times);
  }
  // Presses F10 once a few segments are buffered; the path of the saved clip.
  fs::path clip_now() {
    EXPECT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 3; }, 30s)) << log();
    const size_t saved = program_.log_count("INFO saved ");
    auto run = run_and_capture({"xdotool", "key", "F10"});
    EXPECT_TRUE(run && run->status.success());
    EXPECT_TRUE(log_reaches("INFO saved ", saved + 1, 40)) << log();
    const std::string text = log();
    const std::regex saved_line(R"(INFO saved .* → (.*))");
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), saved_line);
         it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last;
  }

  testing::ProgramFixture program_{{.notification_server = true}};
  testing::HttpServer names_;
  testing::ScopedEnv web_env_{"ZENTREL_WEB_BASE_URL", names_.base_url()};
};

TEST_F(RealClient, SoberPlayerIsRecordedAndClipsAreNamedAfterEachPlace) {
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("INFO session-log: in game (place 1818)")) << log();
  ASSERT_TRUE(log_reaches("recorder started")) << log();
  EXPECT_NE(log().find("INFO session-log: following the game client's logs in " +
                       program_.game_log_dir().string()),
            std::string::npos);

  // The clip folder is named from the name cache at the moment of the clip.
  ASSERT_TRUE(log_reaches("resolved place 1818 → adopt-me")) << log();
  const fs::path first = clip_now();
  EXPECT_EQ(first.parent_path().parent_path(), clips() / "adopt-me");
  EXPECT_TRUE(probe_tags(first).starts_with("Roblox place 1818; server 8f1c2b7e-"))
      << probe_tags(first);

  // Back to the menu: recording stops.
  program_.tell_game("leave");
  ASSERT_TRUE(log_reaches("INFO session-log: left the game (back to lobby)")) << log();
  ASSERT_TRUE(log_reaches("recorder stopped")) << log();

  // Another place names the next clip; a teleport within it keeps recording.
  program_.tell_game("join 1818");
  ASSERT_TRUE(log_reaches("recorder started", 2)) << log();
  program_.tell_game("teleport 4242");
  ASSERT_TRUE(log_reaches("INFO session-log: in game (place 4242)")) << log();
  ASSERT_TRUE(log_reaches("resolved place 4242 → natural-disaster")) << log();
  // A clip is named after the place its newest buffered footage was
  // recorded in: three segments finished since the teleport (the fourth is
  // being written), so the watcher has buffered some of them.
  const std::set<fs::path> at_teleport = program_.segment_files();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        size_t fresh = 0;
        for (const fs::path& file : program_.segment_files()) fresh += !at_teleport.contains(file);
        return fresh >= 4;
      },
      30s))
      << log();
  const fs::path second = clip_now();
  EXPECT_EQ(second.parent_path().parent_path(), clips() / "natural-disaster");
  EXPECT_EQ(program_.log_count("recorder stopped"), 1u) << "the teleport kept recording";

  // A lost connection stops recording too.
  program_.tell_game("disconnect");
  EXPECT_TRUE(log_reaches("INFO session-log: disconnected (back to lobby)")) << log();
  EXPECT_TRUE(log_reaches("recorder stopped", 2)) << log();
}

// Footage knows where it was recorded: F10 after leaving files the last
// moments under the game left; F10 again with nothing new makes no copy;
// after a stretch in the menu, a clip in the next place holds only that
// place's footage.
TEST_F(RealClient, ClipsHoldAndAreFiledUnderWhatTheirFootageShows) {
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("recorder started")) << log();
  ASSERT_TRUE(log_reaches("resolved place 1818 → adopt-me")) << log();
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 5; }, 30s)) << log();

  program_.tell_game("leave");
  ASSERT_TRUE(log_reaches("INFO session-log: left the game (back to lobby)")) << log();
  ASSERT_TRUE(log_reaches("recorder stopped")) << log();
  const fs::path left = clip_now();
  EXPECT_EQ(left.parent_path().parent_path(), clips() / "adopt-me");

  std::this_thread::sleep_for(1100ms);  // past the debounce: a second press, not a repeat
  ASSERT_TRUE(run_and_capture({"xdotool", "key", "F10"}));
  ASSERT_TRUE(log_reaches("INFO clip: nothing new since the last clip; it stays " + left.string()))
      << log();
  EXPECT_EQ(program_.log_count("INFO saved "), 1u);

  // A stretch in the menu, longer than any pause a clip reaches across.
  std::this_thread::sleep_for(12s);
  program_.tell_game("join 4242");
  ASSERT_TRUE(log_reaches("recorder started", 2)) << log();
  ASSERT_TRUE(log_reaches("resolved place 4242 → natural-disaster")) << log();
  const std::set<fs::path> before = program_.segment_files();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        size_t fresh = 0;
        for (const fs::path& file : program_.segment_files()) fresh += !before.contains(file);
        return fresh >= 6;
      },
      30s))
      << log();
  const fs::path next = clip_now();
  EXPECT_EQ(next.parent_path().parent_path(), clips() / "natural-disaster");
  EXPECT_TRUE(log_reaches("INFO clip: cut short at a ")) << log();
  const std::string text = log();
  std::smatch actual;
  const std::string last_saved = text.substr(text.rfind("INFO saved "));
  ASSERT_TRUE(std::regex_search(last_saved, actual, std::regex(R"(\(([0-9.]+)s actual)")))
      << last_saved;
  EXPECT_LE(std::stod(actual[1]), 8.0) << last_saved;
}

// "zentrel --clip" waits for the clip: 0 and the saved path once saved, 1
// and the reason when refused; it never reads config.toml, so a broken file
// does not stop it (the running copy carries on with its last good settings).
TEST_F(RealClient, TheClipCommandTellsTheTruth) {
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("recorder started")) << log();
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 3; }, 30s)) << log();
  const auto clip = [] {
    return run_and_capture(
        {testing::program_path().string(), "--clip", "short"});
  };
  // Two requests at once: one clip is saved, the other is refused as too soon.
  std::optional<Result<CapturedRun>> first_run, second_run;
  {
    std::jthread other([&] { second_run = clip(); });
    first_run = clip();
  }
  ASSERT_TRUE(*first_run && *second_run);
  const bool first_saved = (*first_run)->status.code == 0;
  const CapturedRun& saved = first_saved ? **first_run : **second_run;
  const CapturedRun& refused = first_saved ? **second_run : **first_run;
  ASSERT_EQ(saved.status.code, 0) << saved.stderr_text << log();
  const std::string path = saved.stdout_text.substr(0, saved.stdout_text.find('\n'));
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_NE(log().find("INFO saved 30s"), std::string::npos);
  EXPECT_NE(log().find(" → " + path), std::string::npos) << log();
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.stderr_text.find("zentrel: clip not saved: Slow down"), std::string::npos)
      << refused.stderr_text;
  EXPECT_EQ(refused.stdout_text, "");

  // With config.toml broken the running copy still saves, once past the
  // debounce (a request inside it is refused and asked again).
  testing::write_file(program_.config_file(), "output_dir = \n");
  std::optional<CapturedRun> broken;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto run = clip();
        if (!run) return false;
        broken = std::move(*run);
        return broken->status.code == 0 ||
               broken->stderr_text.find("Slow down") == std::string::npos;
      },
      30s));
  EXPECT_EQ(broken->status.code, 0) << broken->stderr_text;
  EXPECT_EQ(program_.log_count("INFO saved "), 2u);
}

// The studio's logs say which place it has open, not when it plays: while it
// runs, it is recorded, and its clips are filed under that place.
TEST_F(RealClient, StudioUnderWineIsRecordedOnItsPresenceAndNamedAfterItsPlace) {
  ASSERT_TRUE(program_.start_game("1280x720+0+0", Client::kStudioUnderWine));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("recorder started")) << log();
  EXPECT_TRUE(log_reaches("INFO session-log: only the studio runs")) << log();
  // Its log lies where Wine puts the user's Local AppData.
  const fs::path logs = program_.home() / ".wine/drive_c/users/player/AppData/Local/Roblox/logs";
  EXPECT_TRUE(log_reaches("INFO session-log: tailing " + logs.string())) << log();
  ASSERT_TRUE(log_reaches("INFO session-log: the studio opened place 4242")) << log();
  ASSERT_TRUE(log_reaches("resolved place 4242 → natural-disaster")) << log();
  const fs::path clip = clip_now();
  EXPECT_EQ(clip.parent_path().parent_path(), clips() / "natural-disaster");
}

// Sober's settings open without the game: its sandbox runs, its game does not.
TEST_F(RealClient, SobersOwnSettingsAloneAreNotTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "Sober's sandbox root needs a private mount namespace";
  ASSERT_TRUE(program_.start_helper({testing::tool_path("sober").string(), "--services-only",
                                     "--services-window", "--flatpak-root"}));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("/proc watcher installed (initial ROBLOX_RUNNING=false)"))
      << log();
  // The game itself, beside them, counts at once.
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(log_reaches("roblox state transition")) << log();
  const std::string text = log();
  EXPECT_EQ(text.find("recorder started"), std::string::npos) << text;
  EXPECT_TRUE(log_reaches("recorder started")) << log();
}

// A long session's log: the join at its very start, 100 MiB of the client's
// chatter after it. Started then, Zentrel still knows the player is in the
// place and records.
TEST_F(RealClient, ALongLogsJoinFarBackStillCounts) {
  {
    std::ofstream out(program_.game_log_dir() / "2.702.0.632_20260507T220000Z_Player_1a2b3_last.log");
    out << "2026-05-07T22:00:01.000Z,1.000000,86e206c0,6 [FLog::Output] ! Joining game "
           "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place 1818 at 10.202.1.10\n";
    const std::string chatter =
        "2026-05-07T22:00:02.000Z,2.000000,86e206c0,6,Info [FLog::Graphics] frame rendered in "
        "4ms with 1204 draw calls and 3 passes\n";
    for (size_t bytes = 0; bytes < (size_t{100} << 20); bytes += chatter.size()) out << chatter;
  }
  ASSERT_TRUE(program_.start_helper(
      {testing::tool_path("sober").string(), "--geometry", "1280x720+0+0", "--no-log"}));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("INFO session-log: in game (place 1818)")) << log();
  EXPECT_TRUE(log_reaches("recorder started")) << log();
}

// A client that writes no log where we look is recorded on its presence.
TEST_F(RealClient, NoLogFolderRecordsWhileTheGameRuns) {
  ASSERT_TRUE(program_.start_helper({testing::tool_path("sober").string(), "--geometry",
                                     "1280x720+0+0", "--log-dir",
                                     (program_.root() / "elsewhere").string(), "--place", "1818"}));
  fs::remove_all(program_.game_log_dir());
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("no game client log folder found")) << log();
  EXPECT_TRUE(log_reaches("recorder started")) << log();
}

}  // namespace
}  // namespace zentrel
