#include "capture/encoder_probe.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/ffmpeg_grab.h"
#include "capture/ffmpeg_pipe.h"
#include "capture/screen_area_method.h"
#include "platform/ffbin.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace zentrel::capture {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using Args = std::vector<std::string>;

// The graphics-card ffmpeg stand-in in a folder of its own, answering as
// `mode` says, beside a device folder with the render nodes and NVIDIA
// device given.
class StandIn {
 public:
  StandIn(const std::string& mode, const std::vector<std::string>& nodes, bool nvidia) {
    fs::create_directories(bin());
    fs::copy_file(fs::path(ZENTREL_SOURCE_DIR) / "tests" / "support" / "gpu_ffmpeg_stand_in.sh",
                  ffmpeg());
    testing::write_file(bin() / "mode", mode);
    for (const std::string& node : nodes) testing::write_file(dev() / "dri" / node, "");
    fs::create_directories(dev() / "dri");
    if (nvidia) testing::write_file(dev() / "nvidiactl", "");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path ffmpeg() const { return bin() / "ffmpeg"; }
  fs::path dev() const { return dir_.path() / "dev"; }
  fs::path node(const std::string& name) const { return dev() / "dri" / name; }
  std::string calls() const { return testing::read_file(bin() / "calls"); }
  std::string software() const { return testing::read_file(bin() / "software"); }
  std::string hung() const { return testing::read_file(bin() / "hung"); }
  AppOptions app_options() const {
    return {.encoder_roots = {.chosen = ffmpeg()}, .device_dir = dev()};
  }

 private:
  TempDir dir_;
};

constexpr std::chrono::milliseconds kShortLimit{400};

EncoderVerdict settle(const App& app, EncoderPreference preference, const StandIn& gpu) {
  return app.video_encoder.settle(preference, [&](EncoderPreference wanted) {
    return encoder_probe::probe(
        wanted, {.ffmpeg = gpu.ffmpeg(), .device_dir = gpu.dev(), .time_limit = kShortLimit});
  });
}

TEST(EncoderProbe, WhatTheStandInAnswersChoosesTheEncoder) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> nodes;
    bool nvidia;
    EncoderPreference preference;
    VideoEncoder want;
    std::string node;  // the VA-API node chosen, when VA-API is
    std::vector<std::string> log;
    std::string settings;
  };
  const std::string no_gpu = "encoder: software (libx264): no usable GPU encoder (";
  const std::string libva =
      "Failed to initialise VAAPI connection: -1 (unknown libva error) (exit status: 1)";
  const std::string cuda = "NVENC: Cannot load libcuda.so.1 (exit status: 1)";
  const Case cases[] = {
      {"VA-API works",
       "vaapi",
       {"renderD128", "renderD129"},
       true,
       EncoderPreference::kAuto,
       VideoEncoder::kVaapi,
       "renderD128",
       {"encoder: VA-API on {renderD128}"},
       "Hardware (VA-API, {renderD128})"},
      {"VA-API missing, NVENC works",
       "nvenc",
       {},
       true,
       EncoderPreference::kAuto,
       VideoEncoder::kNvenc,
       "",
       {"encoder: NVENC"},
       "Hardware (NVENC)"},
      {"VA-API fails, NVENC works",
       "nvenc",
       {"renderD128"},
       true,
       EncoderPreference::kAuto,
       VideoEncoder::kNvenc,
       "",
       {"encoder probe: VA-API on {renderD128}: " + libva, "encoder: NVENC"},
       "Hardware (NVENC)"},
      {"every probe fails",
       "",
       {"renderD128"},
       true,
       EncoderPreference::kAuto,
       VideoEncoder::kLibx264,
       "",
       {no_gpu + "VA-API {renderD128}: " + libva + "; " + cuda + ")"},
       "Software: no usable GPU encoder"},
      {"no device at all",
       "",
       {},
       false,
       EncoderPreference::kAuto,
       VideoEncoder::kLibx264,
       "",
       {no_gpu + "VA-API: no render node in {dri}; NVENC: no NVIDIA driver ({nvidiactl} is "
                 "missing))"},
       "Software: no usable GPU encoder"},
      {"a probe that hangs",
       "hang",
       {"renderD128"},
       true,
       EncoderPreference::kAuto,
       VideoEncoder::kLibx264,
       "",
       {no_gpu + "VA-API {renderD128}: {ffmpeg} timed out after 400ms; NVENC: {ffmpeg} timed out "
                 "after 400ms)"},
       "Software: no usable GPU encoder"},
      {"NVENC asked for, VA-API left alone",
       "vaapi",
       {"renderD128"},
       true,
       EncoderPreference::kNvenc,
       VideoEncoder::kLibx264,
       "",
       {no_gpu + cuda + ")"},
       "Software: no usable GPU encoder"},
      {"software asked for",
       "vaapi",
       {"renderD128"},
       true,
       EncoderPreference::kSoftware,
       VideoEncoder::kLibx264,
       "",
       {"encoder: software (libx264): chosen in Settings"},
       "Software: chosen in Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StandIn gpu(c.mode, c.nodes, c.nvidia);
    auto fill = [&](std::string text) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{renderD128}", gpu.node("renderD128").string()},
            {"{dri}", (gpu.dev() / "dri").string()},
            {"{nvidiactl}", (gpu.dev() / "nvidiactl").string()},
            {"{ffmpeg}", gpu.ffmpeg().string()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      return text;
    };
    const App app(gpu.app_options());
    LogCapture log;
    const EncoderVerdict verdict = settle(app, c.preference, gpu);
    EXPECT_EQ(verdict.setup.encoder, c.want);
    if (!c.node.empty()) {
      EXPECT_EQ(verdict.setup.device, gpu.node(c.node));
    }
    for (const std::string& line : c.log) EXPECT_TRUE(log.contains(fill(line))) << fill(line);
    ASSERT_TRUE(app.video_encoder.known());
    EXPECT_EQ(encoder_settings_text(*app.video_encoder.known()), fill(c.settings));
    // Once per start: the next run asks nothing more.
    const std::string calls = gpu.calls();
    EXPECT_EQ(settle(app, c.preference, gpu), verdict);
    EXPECT_EQ(gpu.calls(), calls);
    if (c.mode == "hang") {
      // Each hung try was killed at its limit.
      std::istringstream pids(gpu.hung());
      int pid = 0;
      int count = 0;
      while (pids >> pid) {
        ++count;
        EXPECT_FALSE(platform::process_exists(pid)) << pid;
      }
      EXPECT_EQ(count, 2);
    }
  }
}

// The system's own ffmpeg on this machine, which has no graphics card: a
// render node that is no device and NVIDIA's device file without its driver
// fail as they fail for a user, and the processor's encoder is chosen.
TEST(EncoderProbe, RealFfmpegWithoutAGraphicsCardFallsBackToSoftware) {
  auto ffmpeg = ffbin::find_with(ffbin::SearchRoots::system());
  ASSERT_TRUE(ffmpeg);
  TempDir dev;
  testing::write_file(dev.path() / "dri" / "renderD128", "");
  testing::write_file(dev.path() / "nvidiactl", "");
  LogCapture log;
  const EncoderVerdict verdict =
      encoder_probe::probe(EncoderPreference::kAuto, {.ffmpeg = *ffmpeg, .device_dir = dev.path()});
  EXPECT_EQ(verdict.setup, EncoderSetup{});
  EXPECT_TRUE(verdict.no_gpu);
  EXPECT_NE(verdict.why.find("VA-API " + (dev.path() / "dri" / "renderD128").string() + ": "),
            std::string::npos)
      << verdict.why;
  EXPECT_NE(verdict.why.find("NVENC: Cannot load libcuda.so.1 (exit status: 1)"), std::string::npos)
      << verdict.why;
}

// The tries themselves, as the stand-in received them: the device before the
// input, the frames converted and uploaded, the encoder with the options
// recording uses, a raw H.264 stream out.
TEST(EncoderProbe, TriesRunTheRecordingsOptionsOnTheStandIn) {
  const StandIn gpu("", {"renderD128"}, true);
  const App app(gpu.app_options());
  (void)settle(app, EncoderPreference::kAuto, gpu);
  const std::string node = gpu.node("renderD128").string();
  EXPECT_EQ(gpu.calls(),
            "-hide_banner -loglevel error -vaapi_device " + node +
                " -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 5 -vf "
                "format=nv12,hwupload -c:v h264_vaapi -bf 0 -idr_interval 0 -b:v 4M -g 30 -f "
                "h264 pipe:1\n"
                "-hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v "
                "5 -c:v h264_nvenc -tune ll -bf 0 -forced-idr 1 -no-scenecut 1 -b:v 4M -g 30 -f "
                "h264 pipe:1\n");
}

TEST(EncoderProbe, OnlyAnH264StreamCounts) {
  EXPECT_TRUE(encoder_probe::looks_like_h264(std::string("\0\0\0\1\x67\x64\0\0\0\1\x68", 11)));
  EXPECT_TRUE(encoder_probe::looks_like_h264(std::string("\0\0\1\x09\xf0\0\0\1\x27", 9)));
  EXPECT_FALSE(encoder_probe::looks_like_h264(""));
  EXPECT_FALSE(encoder_probe::looks_like_h264("ffmpeg version 0-fake\n"));
  EXPECT_FALSE(encoder_probe::looks_like_h264(std::string("\0\0\0\1\x65\x88", 6)));
  EXPECT_EQ(encoder_probe::fault_text("\n[h264_nvenc @ 0x5590] Cannot load libcuda.so.1\nmore\n"),
            "Cannot load libcuda.so.1");
  EXPECT_EQ(encoder_probe::fault_text(""), "no error output");
}

// A VA-API encoder that passes the probe but dies while recording, again
// and again: the processor's encoder takes over for the rest of the run,
// told once, and the next start records with it.
TEST(EncoderProbe, HardwareEncoderDyingWhileRecordingFallsBackOnce) {
  testing::ScopedEnv display("DISPLAY", ":77");
  const StandIn gpu("vaapi-dies", {"renderD128"}, false);
  const App app(gpu.app_options());
  std::atomic<int> banners = 0;
  std::string told;
  app.video_encoder.set_reporter([&](const std::string& why) {
    ++banners;
    told = why;
  });
  LogCapture log;
  ScreenAreaMethod crop(app, false, true);
  TempDir segments;
  for (uint32_t run = 0; run < kHardwareFailuresBeforeFallback; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(crop.start(segments.path()));
    EXPECT_TRUE(testing::wait_until([&] { return crop.check() == CaptureStatus::kFailed; }));
    EXPECT_EQ(crop.check(), CaptureStatus::kFailed);  // counted once however often asked
    crop.stop();
  }
  EXPECT_EQ(banners.load(), 1);
  EXPECT_EQ(told, "exit status: 1");
  ASSERT_TRUE(app.video_encoder.known());
  EXPECT_EQ(encoder_settings_text(*app.video_encoder.known()),
            "Software: the GPU encoder failed while recording");
  EXPECT_TRUE(log.contains(
      "encoder: software (libx264): the GPU encoder failed while recording (exit status: 1)"));

  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(testing::wait_until([&] { return !gpu.software().empty(); }));
  EXPECT_NE(gpu.software().find("\nlibx264\n"), std::string::npos) << gpu.software();
  EXPECT_EQ(gpu.software().find("vaapi"), std::string::npos);
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);
  crop.stop();
  // A later end of a hardware run tells nothing more.
  EXPECT_FALSE(app.video_encoder.hardware_failed("exit status: 1"));
  EXPECT_EQ(banners.load(), 1);
}

// The recording commands for each encoder.
TEST(EncoderProbe, RecordingCommandsForEachEncoder) {
  const EncoderSetup vaapi{.encoder = VideoEncoder::kVaapi, .device = "/dev/dri/renderD128"};
  const EncoderSetup nvenc{.encoder = VideoEncoder::kNvenc};
  const Args pipe = ffmpeg_pipe::command({.ffmpeg = "/x/ffmpeg",
                                          .width = 2560,
                                          .height = 1440,
                                          .fps = 30,
                                          .bitrate_kbps = 12000,
                                          .max_height = 1080,
                                          .segment_dir = "/s",
                                          .encoder = vaapi});
  const Args want_head = {"/x/ffmpeg", "-hide_banner",  "-loglevel",
                          "error",     "-vaapi_device", "/dev/dri/renderD128"};
  EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), pipe.begin()));
  auto after = [](const Args& args, const std::string& flag) {
    auto at = std::find(args.begin(), args.end(), flag);
    return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string("(none)");
  };
  EXPECT_EQ(after(pipe, "-vf"),
            "scale=1920:1080:in_color_matrix=bt709:out_color_matrix=bt709,format=nv12,hwupload");
  EXPECT_EQ(after(pipe, "-c:v"), "h264_vaapi");
  EXPECT_EQ(after(pipe, "-idr_interval"), "0");
  EXPECT_EQ(after(pipe, "-g"), "30");
  EXPECT_EQ(after(pipe, "-b:v"), "12M");
  EXPECT_EQ(after(pipe, "-pix_fmt"), "(none)");  // surfaces, not software frames

  const Args grab = ffmpeg_grab::command({.ffmpeg = "/x/ffmpeg",
                                          .display = ":0",
                                          .screen = PixelSize{1920, 1080},
                                          .fps = 60,
                                          .encoder = nvenc,
                                          .segment_dir = "/s"});
  EXPECT_EQ(after(grab, "-vf"), "(none)");
  EXPECT_EQ(after(grab, "-c:v"), "h264_nvenc");
  EXPECT_EQ(after(grab, "-forced-idr"), "1");
  EXPECT_EQ(after(grab, "-no-scenecut"), "1");
  EXPECT_EQ(after(grab, "-g"), "60");
  EXPECT_EQ(after(grab, "-pix_fmt"), "yuv420p");
  EXPECT_EQ(after(grab, "-b:v"), "16M");

  const Args uploaded = ffmpeg_grab::command(
      {.ffmpeg = "/x/ffmpeg", .display = ":0", .encoder = vaapi, .segment_dir = "/s"});
  EXPECT_EQ(after(uploaded, "-vf"), "format=nv12,hwupload");
}

TEST(EncoderProbe, HeightLimitKeepsTheShapeInEvenSizes) {
  EXPECT_EQ(ffmpeg_args::limited_size(2560, 1440, 1080), (ffmpeg_args::FittedSize{1920, 1080}));
  EXPECT_EQ(ffmpeg_args::limited_size(3440, 1440, 1080), (ffmpeg_args::FittedSize{2580, 1080}));
  EXPECT_EQ(ffmpeg_args::limited_size(1001, 1441, 1080), (ffmpeg_args::FittedSize{750, 1080}));
  EXPECT_EQ(ffmpeg_args::limited_size(1281, 721, 1080), (ffmpeg_args::FittedSize{1282, 722}));
  EXPECT_EQ(ffmpeg_args::limited_size(1920, 1080, kNoHeightLimit),
            (ffmpeg_args::FittedSize{1920, 1080}));
  const auto encoded = ffmpeg_pipe::encoded_size(2560, 1440, 0, 1080);
  EXPECT_EQ(encoded.width, 1920u);
  EXPECT_EQ(encoded.height, 1080u);
}

}  // namespace
}  // namespace zentrel::capture
