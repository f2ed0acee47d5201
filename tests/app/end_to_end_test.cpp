// The whole clip path through the real program: a private display and
// session bus, the stand-in game in a place, Zentrel recording it by itself,
// hotkey presses made with XTest, clips checked with ffprobe, and the banners
// our notification server receives.
#include <signal.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

std::string probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_and_capture(argv);
  return run ? run->stdout_text : "";
}

void press(const std::string& key) {
  auto run = run_and_capture({"xdotool", "key", key});
  ASSERT_TRUE(run && run->status.success());
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = true\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("1280x720+0+0"));
    ASSERT_TRUE(program_.start_program());
  }

  fs::path home() const { return program_.home(); }
  fs::path clips() const { return home() / "Videos" / "Roblox Clips"; }
  std::string log() const { return program_.log(); }
  bool log_reaches(const std::string& needle, size_t times, int seconds) {
    return program_.wait_for_log(needle, std::chrono::seconds(seconds), times);
  }
  // The banners whose body contains `text`.
  std::vector<nlohmann::json> banners(const std::string& text) {
    std::vector<nlohmann::json> out;
    for (auto& call : program_.notifications().calls())
      if (call.value("body", "").find(text) != std::string::npos) out.push_back(call);
    return out;
  }
  bool banner_arrives(const std::string& text) {
    return testing::wait_until([&] { return !banners(text).empty(); }, std::chrono::seconds(15));
  }
  // The capture encoder the program last started, by the pid it logged (a
  // 9:16 export may run beside it). Inside the fixture's pid namespace the
  // logged pid is the namespace's: match it against each child's NSpid.
  std::optional<pid_t> encoder_pid() {
    const std::string text = log();
    const std::string marker = "ffmpeg capture started (pid ";
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string logged =
        text.substr(at + marker.size(), text.find(')', at) - at - marker.size());
    auto run = run_and_capture({"pgrep", "-P", std::to_string(program_.program_pid())});
    if (!run) return std::nullopt;
    std::istringstream children(run->stdout_text);
    for (std::string child; children >> child;) {
      const std::string status = testing::read_file(fs::path("/proc") / child / "status");
      const size_t ns = status.find("\nNSpid:");
      if (ns == std::string::npos) continue;
      std::istringstream pids(status.substr(ns + 8, status.find('\n', ns + 1) - ns - 8));
      std::string last;
      for (std::string pid; pids >> pid;) last = pid;
      if (last == logged) return std::stoi(child);
    }
    return std::nullopt;
  }

  testing::ProgramFixture program_{{.notification_server = true, .file_manager = true}};
};

TEST_F(EndToEnd, RecordsByItselfAndSavesClipsOnTheHotkey) {
  ASSERT_TRUE(log_reaches("recorder started", 1, 40)) << log();
  EXPECT_NE(log().find("INFO session-log: tailing " + program_.game_log_dir().string()),
            std::string::npos);
  EXPECT_NE(log().find("INFO session-log: in game (place 1818)"), std::string::npos);
  // About ten seconds buffered: less than the clip asks for.
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 9; },
                                  std::chrono::seconds(60)))
      << log();

  press("F10");
  ASSERT_TRUE(log_reaches("INFO saved 30s", 1, 40)) << log();
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(saved 30s \(([0-9.]+)s actual, ([0-9]+) segments\) → (.*))")));
  const double actual = std::stod(m[1]);
  const fs::path clip = m[3].str();
  EXPECT_EQ(clip.parent_path().parent_path(), clips() / "place1818");
  EXPECT_TRUE(std::regex_match(clip.parent_path().filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}-\d{6})")));
  EXPECT_EQ(clip.filename(), "landscape.mp4");

  // The whole buffer, without gaps between the joined segments.
  const double duration = std::stod(
      probe({"-show_entries", "format=duration", "-of", "default=nw=1:nk=1", clip.string()}));
  EXPECT_NEAR(duration, actual, 1.0);
  std::istringstream pts(probe(
      {"-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0", clip.string()}));
  std::vector<long> stamps;
  for (std::string line; std::getline(pts, line);)
    if (!line.empty()) stamps.push_back(std::stol(line));
  std::sort(stamps.begin(), stamps.end());
  ASSERT_GT(stamps.size(), 60u);
  for (size_t i = 1; i < stamps.size(); ++i)
    ASSERT_EQ(stamps[i] - stamps[i - 1], stamps[1] - stamps[0]) << "gap before packet " << i;

  // The banner names the game and the clip's time, no path; a click reveals the file.
  const std::string folder = clip.parent_path().filename().string();
  const std::string when =
      folder.substr(0, 10) + " " + folder.substr(11, 2) + ":" + folder.substr(13, 2);
  ASSERT_TRUE(banner_arrives("place1818 · " + when));
  const auto saved = banners("place1818 · " + when).front();
  EXPECT_EQ(saved["summary"], "Clip saved");
  // About 10 s were buffered for a 30 s clip: the banner says it is short.
  const std::string body = saved["body"];
  EXPECT_TRUE(body.starts_with("place1818 · " + when + "\n")) << body;
  EXPECT_TRUE(body.ends_with(" of 30 seconds: the buffer held no more")) << body;
  EXPECT_EQ(body.find('/'), std::string::npos) << body;
  // Its picture: a JPEG in the cache, a frame of the clip in the clip's shape.
  const std::string uri = saved["image_path"];
  ASSERT_TRUE(uri.starts_with("file://")) << uri;
  const fs::path still = uri.substr(7);
  EXPECT_EQ(still.parent_path(), home() / ".cache" / "zentrel" / "thumbnails");
  EXPECT_TRUE(testing::read_file(still).starts_with("\xFF\xD8\xFF")) << still;
  const auto size_of = [&](const fs::path& file) {
    const std::string text = probe({"-select_streams", "v:0", "-show_entries",
                                    "stream=width,height", "-of", "csv=s=x:p=0", file.string()});
    const size_t x = text.find('x');
    return std::pair<double, double>(std::stod(text.substr(0, x)), std::stod(text.substr(x + 1)));
  };
  const auto [clip_w, clip_h] = size_of(clip);
  const auto [still_w, still_h] = size_of(still);
  EXPECT_EQ(still_w, 320.0);
  EXPECT_NEAR(still_w / still_h, clip_w / clip_h, 0.02) << clip_w << "x" << clip_h;
  program_.notifications().click(saved["id"].get<uint32_t>());
  EXPECT_TRUE(testing::wait_until([&] {
    for (auto& call : program_.notifications().calls())
      if (call.dump().find("ShowItems") != std::string::npos &&
          call.dump().find("landscape.mp4") != std::string::npos)
        return true;
    return false;
  }));

  // Two presses 0.4 s apart: the second is refused.
  press("F10");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  press("F10");
  EXPECT_TRUE(banner_arrives("Slow down — wait a second between clips"));

  // The encoder dies: the user hears of it and recording comes back.
  const size_t starts = program_.log_count("recorder started");
  auto encoder = encoder_pid();
  ASSERT_TRUE(encoder);
  ::kill(*encoder, SIGKILL);
  EXPECT_TRUE(banner_arrives("Capture pipeline died mid-session"));
  EXPECT_TRUE(log_reaches("recorder started", starts + 1, 30)) << log();

  // The game ends: recording stops with the buffered seconds in the banner.
  program_.end_game(SIGTERM);
  EXPECT_TRUE(banner_arrives("Roblox ended and recording stopped with "));
  EXPECT_TRUE(log_reaches("INFO roblox state transition (", 1, 5)) << log();
  EXPECT_NE(log().find(": true → false"), std::string::npos);

  // The 9:16 copy follows in the background (at low priority: checked last).
  const fs::path vertical = clip.parent_path() / "vertical.mp4";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return probe({"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                      "csv=p=0", vertical.string()})
            .starts_with("1080,1920");
      },
      std::chrono::seconds(240)));
  // Both copies say where they were recorded, and by default not on which
  // server (a job id lets anyone join that server).
  for (const fs::path& copy : {clip, vertical})
    EXPECT_EQ(
        probe({"-show_entries", "format_tags=comment", "-of", "default=nw=1:nk=1", copy.string()}),
        "Roblox place 1818\n")
        << copy;
}

}  // namespace
}  // namespace zentrel
