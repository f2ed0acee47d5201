#include "clips/postprocess.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clips/clipper.h"
#include "config/config.h"
#include "notifications/queue.h"
#include "platform/ffbin.h"
#include "support/segment_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::LogCapture;

void write_script(const fs::path& path, const std::string& text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool postprocess_thread_exists() {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testing::read_file(task.path() / "comm") == "postprocess\n") return true;
  return false;
}

class PostprocessTest : public ::testing::Test {
 protected:
  fs::path root() const { return root_.path(); }
  // Makes {root}/bin/ffmpeg, running `body`, the encoder the exports find.
  fs::path fake_ffmpeg(const std::string& body) {
    const fs::path bin = root() / "bin";
    testing::write_fake_encoder(bin / "ffmpeg", body);
    encoder_.reset({.fixed_dirs = {bin}});
    return bin;
  }

  testing::TempDir root_;
  ffbin::Locator encoder_{ffbin::SearchRoots{}};
};

// The encoder writes a hidden name beside the clip, renamed once whole.
TEST_F(PostprocessTest, EncodesWithTheFixedCommand) {
  const fs::path bin = fake_ffmpeg(
      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
      "for a; do last=$a; done\necho whole > \"$last\"\n");
  const fs::path clip = root() / "it's";
  fs::create_directories(clip);
  ASSERT_TRUE(
      postprocess::encode_vertical(encoder_, clip / "landscape.mp4", clip / "vertical.mp4"));
  // Paced or not as the machine's load says (ExportPacing below).
  std::vector<std::string> args = lines_of(testing::read_file(bin / "ffmpeg.args"));
  std::erase(args, "-re");
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-i",
                                            (clip / "landscape.mp4").string(),
                                            "-vf",
                                            "crop=ih*9/16:ih,scale=1080:1920",
                                            "-r",
                                            "30",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-tune",
                                            "zerolatency",
                                            "-sc_threshold",
                                            "0",
                                            "-b:v",
                                            "8M",
                                            "-c:a",
                                            "copy",
                                            "-movflags",
                                            "+faststart",
                                            "-y",
                                            (clip / ".vertical.partial.mp4").string()}));
  EXPECT_EQ(testing::read_file(clip / "vertical.mp4"), "whole\n");
  EXPECT_FALSE(fs::exists(clip / ".vertical.partial.mp4"));
}

// The 9:16 copy uses the recording's encoder: with VA-API, the device
// before the input and the frames uploaded after the crop and scale.
TEST_F(PostprocessTest, ExportsUseTheRecordingsEncoder) {
  const fs::path bin = fake_ffmpeg(
      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
      "for a; do last=$a; done\necho whole > \"$last\"\n");
  const fs::path clip = root() / "clip";
  fs::create_directories(clip);
  const EncoderSetup vaapi{.encoder = VideoEncoder::kVaapi, .device = "/dev/dri/renderD128"};
  postprocess::Exporter exports(encoder_, {.video_encoder = [vaapi] { return vaapi; }});
  exports.enqueue({clip / "landscape.mp4", clip / "vertical.mp4"});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(clip / "vertical.mp4"); }));
  exports.stop();
  // Whether the input is paced follows the machine's load (tested apart).
  std::vector<std::string> args = lines_of(testing::read_file(bin / "ffmpeg.args"));
  std::erase(args, "-re");
  EXPECT_EQ(args,
            (std::vector<std::string>{"-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-vaapi_device",
                                      "/dev/dri/renderD128",
                                      "-i",
                                      (clip / "landscape.mp4").string(),
                                      "-vf",
                                      "crop=ih*9/16:ih,scale=1080:1920,format=nv12,hwupload",
                                      "-r",
                                      "30",
                                      "-c:v",
                                      "h264_vaapi",
                                      "-bf",
                                      "0",
                                      "-idr_interval",
                                      "0",
                                      "-b:v",
                                      "8M",
                                      "-c:a",
                                      "copy",
                                      "-movflags",
                                      "+faststart",
                                      "-y",
                                      (clip / ".vertical.partial.mp4").string()}));
}

// Whatever goes wrong, no file is left under either name.
TEST_F(PostprocessTest, EncodeFailuresNameTheirCause) {
  struct Case {
    std::optional<std::string> body;  // none: no ffmpeg anywhere
    std::string message;              // "{out}": the output path
    // Found while it ran, then replaced by a file that cannot start.
    bool breaks_after_found = false;
  };
  // Writes part of the file, says `said` on its error output, exits `code`.
  const auto partly = [](const std::string& said, int code) {
    return fmt::format(
        "for a; do last=$a; done\necho partial > \"$last\"\necho '{}' >&2\nexit {}\n", said, code);
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ffmpeg not found"},
      {"exit 0\n", "running vertical re-encode", true},
      {"exit 3\n", "ffmpeg vertical exited with status exit status: 3"},
      {"kill -9 $$\n", "ffmpeg vertical exited with status signal: 9 (SIGKILL)"},
      {partly("Conversion failed!", 1), "ffmpeg vertical exited with status exit status: 1"},
      // ffmpeg exits with 0 when only the final write failed.
      {partly("[mp4 @ 0x55] Error writing trailer of {out}: No space left on device", 0),
       "ffmpeg vertical could not finish {out}: No space left on device"},
      {partly("Error closing file {out}: Input/output error", 0),
       "ffmpeg vertical could not finish {out}: Error closing file"},
  };
  const fs::path out = root() / "clip" / "vertical.mp4";
  fs::create_directories(out.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.body)
      fake_ffmpeg(*c.body);
    else
      encoder_.reset({});
    if (c.breaks_after_found) {
      ASSERT_TRUE(encoder_.get());
      write_script(root() / "bin" / "ffmpeg", "#!/nonexistent/sh\n");
    }
    auto encoded = postprocess::encode_vertical(encoder_, root() / "in.mp4", out);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(),
              fmt::format(fmt::runtime(c.message), fmt::arg("out", out.string())));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.parent_path() / postprocess::kPartialName));
  }
}

// A saved clip with also_vertical on gets its portrait copy from the worker
// thread, after a failed job queued before it, with ffmpeg at priority 19.
TEST_F(PostprocessTest, WorkerExportsQueuedClipsInOrderAtLowestPriority) {
  testing::ScopedEnv home("HOME", (root() / "home").string());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root() / "config").string());
  testing::ScopedEnv tmpdir("TMPDIR", (root() / "tmp").string());
  // The encoder $ZENTREL_FFMPEG names: it notes the niceness it runs at and
  // the file it writes, then becomes the system's ffmpeg.
  const fs::path priorities = root() / "priorities.txt";
  write_script(root() / "real-ffmpeg",
               fmt::format("#!/bin/sh\nfor a; do last=$a; done\n"
                           "echo \"$(ps -o ni= -p $$ | tr -d ' ') $last\" >> '{}'\n"
                           "exec /usr/bin/ffmpeg \"$@\"\n",
                           priorities.string()));
  testing::ScopedEnv real_ffmpeg("ZENTREL_FFMPEG", (root() / "real-ffmpeg").string());
  const App app({.config_file = root() / "config" / "Zentrel" / "config.toml"});
  Config config;
  config.output_dir = root() / "out";
  config.also_vertical = true;
  ASSERT_TRUE(app.config.save(config));
  const fs::path staged = root() / "tmp" / "zentrel" / "clip-staging" / "1-1";
  auto segments = testing::make_segments(staged, {.count = 2});
  ASSERT_TRUE(segments) << segments.error().chain();
  LogCapture logs;
  EXPECT_FALSE(postprocess_thread_exists());

  const fs::path gone = root() / "gone" / "vertical.mp4";
  clipper::Joins joins;
  postprocess::Exporter exports(app.encoder, {});
  exports.enqueue({root() / "gone" / "landscape.mp4", gone});
  auto saved = clipper::handle_request(app, joins, exports,
                                       ClipRequest{.segments = *segments, .seconds = 2});
  ASSERT_TRUE(saved) << saved.error().chain();
  const fs::path vertical = saved->landscape.parent_path() / "vertical.mp4";
  const std::string done =
      fmt::format("INFO postprocess: vertical encoded → {} (", vertical.string());
  // The export runs at the lowest priority: on a machine busy with other
  // work (the rest of the suite) it may wait long for the processor.
  ASSERT_TRUE(testing::wait_until([&] { return logs.contains(done); }, seconds{240}));

  EXPECT_TRUE(postprocess_thread_exists());
  const auto lines = logs.lines();
  const std::string failed = fmt::format(
      "ERROR postprocess: vertical encode failed for {}: ffmpeg vertical exited with "
      "status exit status: ",
      gone.string());
  const auto failed_at = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.starts_with(failed); });
  const auto done_at = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(done); });
  EXPECT_LT(failed_at, done_at);
  EXPECT_TRUE(done_at->ends_with("s)")) << *done_at;

  auto probe = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", vertical.string()});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->stdout_text, "1080,1920\n");
  const auto noted = lines_of(testing::read_file(priorities));
  for (const fs::path& written : {gone, vertical})
    EXPECT_NE(std::find(noted.begin(), noted.end(),
                        "19 " + (written.parent_path() / postprocess::kPartialName).string()),
              noted.end());
}

// A playable clip of `seconds` at 320×180.
void make_video(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  auto run =
      run_and_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30",
                       "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", path.string()});
  ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error().chain());
}

std::vector<postprocess::Job> queued_in(const fs::path& file) {
  return postprocess::parse_queue_text(testing::read_file(file))
      .value_or(std::vector<postprocess::Job>{{"unreadable", "unreadable"}});
}

// Exports an earlier run left are made at the next start, in order (a gone
// clip dropped, a failure told); quitting stops the running one without a
// file left and keeps it, and any job queued after, for the start after.
TEST_F(PostprocessTest, ResumesUnfinishedExportsAndKeepsThemWhenStopped) {
  testing::ScopedEnv home("HOME", (root() / "home").string());
  testing::ScopedEnv tmpdir("TMPDIR", (root() / "tmp").string());
  encoder_.reset(ffbin::SearchRoots::system());
  const auto job = [&](const std::string& name) {
    const fs::path clip = root() / "out" / name;
    return postprocess::Job{clip / "landscape.mp4", clip / "vertical.mp4"};
  };
  const auto partial = [&](const std::string& name) {
    return job(name).output.parent_path() / postprocess::kPartialName;
  };
  make_video(job("whole").input, 2);
  make_video(job("long").input, 30);
  testing::write_file(job("broken").input, "not a video");
  testing::write_file(partial("whole"), "left by a crash");
  const fs::path file = root() / "state" / "zentrel" / postprocess::kQueueFileName;
  testing::write_file(
      file, postprocess::queue_text({job("broken"), job("whole"), job("gone"), job("long")}));
  LogCapture logs;

  notify::Banners banners;  // the notifier holds its banners until told it may post
  postprocess::Exporter exports(
      encoder_, {.notifier = std::make_shared<Notifier>(banners), .queue_file = file});
  EXPECT_EQ(exports.resume(), 3u);
  EXPECT_TRUE(
      logs.contains(fmt::format("INFO postprocess: dropping the export of {}: its clip is gone",
                                job("gone").output.string())));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(partial("long")); }, seconds{120}));
  EXPECT_TRUE(logs.contains(
      "DEBUG queueing notification (auth pending): VerticalFailed { reason: \"ffmpeg vertical "
      "exited with status exit status: "));
  EXPECT_FALSE(fs::exists(job("broken").output));
  auto probe =
      run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=width,height", "-of", "csv=p=0", job("whole").output.string()});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->stdout_text, "1080,1920\n");
  EXPECT_FALSE(fs::exists(partial("whole")));
  EXPECT_EQ(queued_in(file), std::vector<postprocess::Job>{job("long")});

  exports.stop();
  EXPECT_FALSE(fs::exists(partial("long")));
  EXPECT_FALSE(fs::exists(job("long").output));
  EXPECT_EQ(queued_in(file), std::vector<postprocess::Job>{job("long")});
  EXPECT_TRUE(testing::wait_until([&] {
    return logs.contains(fmt::format("INFO postprocess: export of {} stopped for quitting",
                                     job("long").output.string()));
  }));
  // A clip saved while quitting is kept too, not made.
  exports.enqueue(job("whole"));
  EXPECT_EQ(queued_in(file), (std::vector<postprocess::Job>{job("long"), job("whole")}));
}

// Paced at the clip's rate only when no core is to spare.
TEST(ExportPacing, PacedOnlyWithoutACoreToSpare) {
  struct Case {
    double load;
    unsigned cores;
    bool paced;
  };
  const Case cases[] = {{0.0, 8, false}, {6.9, 8, false}, {7.0, 8, false},
                        {7.1, 8, true},  {30.0, 8, true}, {0.0, 1, false},
                        {0.5, 1, true},  {0.0, 0, true},  {-1.0, 8, true}};
  for (const Case& c : cases)
    EXPECT_EQ(postprocess::export_paced(c.load, c.cores), c.paced)
        << c.load << " on " << c.cores << " cores";
  // Paced, "-re" stands before the input; unpaced, the same without it.
  const std::vector<std::string> paced = postprocess::vertical_arguments("in", "out", true);
  std::vector<std::string> unpaced = postprocess::vertical_arguments("in", "out", false);
  ASSERT_GT(paced.size(), 4u);
  EXPECT_EQ(paced[3], "-re");
  EXPECT_EQ(paced[4], "-i");
  unpaced.insert(unpaced.begin() + 3, "-re");
  EXPECT_EQ(unpaced, paced);
}

// Twenty clips asked for with the 9:16 copy on, faster than one is made: ten
// wait (the one being made counts) and the newest ten are refused, their
// landscape clips untouched, and the user is told. Ten copies recovered at
// start count as well: beyond them, the newest are dropped and told.
TEST_F(PostprocessTest, AtMostTenCopiesWaitAndTheNewestBeyondAreRefused) {
  fake_ffmpeg("exec sleep 600\n");
  const auto job = [&](int n) {
    const fs::path clip = root() / "out" / fmt::format("clip-{:02}", n);
    return postprocess::Job{clip / "landscape.mp4", clip / "vertical.mp4"};
  };
  for (int n = 0; n < 20; ++n) testing::write_file(job(n).input, fmt::format("clip {}", n));
  const fs::path file = root() / "state" / postprocess::kQueueFileName;
  LogCapture logs;
  notify::Banners banners;
  std::vector<size_t> told;
  postprocess::Exporter exports(encoder_, {.notifier = std::make_shared<Notifier>(banners),
                                           .queue_file = file,
                                           .on_waiting = [&](size_t n) { told.push_back(n); }});
  std::vector<bool> queued;
  for (int n = 0; n < 20; ++n) queued.push_back(exports.enqueue(job(n)));
  EXPECT_EQ(std::count(queued.begin(), queued.begin() + 10, true), 10);
  EXPECT_EQ(std::count(queued.begin() + 10, queued.end(), false), 10);
  EXPECT_EQ(exports.waiting(), postprocess::kMaxWaiting);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(*std::max_element(told.begin(), told.end()), 10u);
  EXPECT_EQ(told.back(), 10u);
  std::vector<postprocess::Job> oldest;
  for (int n = 0; n < 10; ++n) oldest.push_back(job(n));
  EXPECT_EQ(queued_in(file), oldest);
  for (int n = 10; n < 20; ++n) {
    EXPECT_EQ(testing::read_file(job(n).input), fmt::format("clip {}", n));
    EXPECT_TRUE(logs.contains(
        fmt::format("WARN postprocess: no 9:16 copy of {}: 10 copies already wait (its clip stays)",
                    job(n).input.string())));
  }
  EXPECT_TRUE(
      logs.contains("VerticalFailed { reason: \"10 copies are already waiting; this clip "
                    "stays landscape only\" }"));
  exports.stop();
  EXPECT_EQ(queued_in(file), oldest);

  // Twelve recovered: the oldest ten are resumed.
  std::vector<postprocess::Job> twelve = oldest;
  twelve.push_back(job(10));
  twelve.push_back(job(11));
  testing::write_file(file, postprocess::queue_text(twelve));
  postprocess::Exporter next(encoder_,
                             {.notifier = std::make_shared<Notifier>(banners), .queue_file = file});
  EXPECT_EQ(next.resume(), 10u);
  EXPECT_EQ(next.waiting(), 10u);
  EXPECT_EQ(queued_in(file), oldest);
  EXPECT_TRUE(
      logs.contains("VerticalFailed { reason: \"10 copies are already waiting; 2 clips of "
                    "the last run stay landscape only\" }"));
  EXPECT_FALSE(next.enqueue(job(12)));
  next.stop();
}

TEST(ExportQueueText, KeepsAnyPathAndRefusesDamage) {
  const std::vector<postprocess::Job> jobs = {{"/a/landscape.mp4", "/a/vertical.mp4"},
                                              {"/b\nc/caf\xE9 it's", "/d"}};
  EXPECT_EQ(postprocess::parse_queue_text(postprocess::queue_text(jobs)), jobs);
  EXPECT_EQ(postprocess::parse_queue_text(postprocess::queue_text({})),
            std::vector<postprocess::Job>{});
  const std::string text = postprocess::queue_text(jobs);
  for (const std::string& damaged :
       {std::string(), std::string("other\n") + text.substr(text.find('\n') + 1),
        text.substr(0, text.size() - 1), text.substr(0, text.rfind('\0', text.size() - 2) + 1)})
    EXPECT_EQ(postprocess::parse_queue_text(damaged), std::nullopt) << damaged;
}

}  // namespace
}  // namespace zentrel
