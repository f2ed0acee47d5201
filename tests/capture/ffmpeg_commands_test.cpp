// The capture back ends' encoder commands, argument by argument, and the
// screen-area command run for real on a private display.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "capture/ffmpeg_args.h"
#include "capture/ffmpeg_grab.h"
#include "capture/ffmpeg_pipe.h"
#include "platform/ffbin.h"
#include "support/test_support.h"

namespace zentrel::capture {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Args kQuiet = {"/x/ffmpeg", "-hide_banner", "-loglevel", "error"};
// The segment output every recording ends with, at 60 frames a second.
const Args kSegments = {"-fps_mode",
                        "cfr",
                        "-r",
                        "60",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-tune",
                        "zerolatency",
                        "-sc_threshold",
                        "0",
                        "-b:v",
                        "16M",
                        "-pix_fmt",
                        "yuv420p",
                        "-color_primaries",
                        "bt709",
                        "-color_trc",
                        "bt709",
                        "-colorspace",
                        "bt709",
                        "-g",
                        "60",
                        "-f",
                        "segment",
                        "-segment_time",
                        "1",
                        "-segment_format",
                        "mpegts",
                        "-reset_timestamps",
                        "1",
                        "-y"};
const Args kPattern = {"/s/seg-%06d.ts"};
const std::string kPad = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

TEST(FfmpegArgs, Libx264KeepsKeyFramesOnTheGopBoundaries) {
  EXPECT_EQ(ffmpeg_args::video_codec({}, 8000),
            (Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                  "-sc_threshold", "0", "-b:v", "8M"}));
  Args out;
  ffmpeg_args::encode_segment_output(out, 60, {}, 16000);
  EXPECT_EQ(out, kSegments);
  EXPECT_EQ(ffmpeg_args::sound_codec(), (Args{"-c:a", "aac", "-b:a", "192k"}));
}

struct GrabCase {
  const char* name;
  ffmpeg_grab::GrabParams params;
  Args expected;
  PixelSize encoded;
};

void PrintTo(const GrabCase& c, std::ostream* os) { *os << c.name; }

class GrabCommand : public ::testing::TestWithParam<GrabCase> {};

TEST_P(GrabCommand, IsExactly) {
  const GrabCase& c = GetParam();
  EXPECT_EQ(ffmpeg_grab::command(c.params), c.expected);
  EXPECT_EQ(ffmpeg_grab::encoded_size(ffmpeg_grab::grabbed_size(c.params), c.params.output),
            c.encoded);
}

ffmpeg_grab::GrabParams grab(std::optional<PixelRect> area, std::optional<PixelSize> screen,
                             std::optional<PixelSize> output = std::nullopt, bool pointer = true) {
  return {.ffmpeg = "/x/ffmpeg",
          .display = ":7",
          .area = area,
          .screen = screen,
          .output = output,
          .draw_pointer = pointer,
          .segment_dir = "/s"};
}

Args x11grab(const char* pointer) {
  return {"-f", "x11grab", "-draw_mouse", pointer, "-framerate", "60"};
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegGrab, GrabCommand,
    ::testing::Values(
        GrabCase{"WholeScreenWithPointer",
                 grab(std::nullopt, PixelSize{1920, 1080}),
                 concat({kQuiet, x11grab("1"), {"-i", ":7"}, kSegments, kPattern}),
                 {1920, 1080}},
        GrabCase{"WholeScreenOfUnknownSize",
                 grab(std::nullopt, std::nullopt),
                 concat({kQuiet, x11grab("1"), {"-i", ":7"}, kSegments, kPattern}),
                 {0, 0}},
        GrabCase{"OddScreenPadded",
                 grab(std::nullopt, PixelSize{1365, 767}),
                 concat({kQuiet, x11grab("1"), {"-i", ":7", "-vf", kPad}, kSegments, kPattern}),
                 {1366, 768}},
        GrabCase{"WindowAreaWithoutPointer",
                 grab(PixelRect{100, 80, 640, 360}, PixelSize{1920, 1080}, std::nullopt, false),
                 concat({kQuiet,
                         x11grab("0"),
                         {"-video_size", "640x360", "-grab_x", "100", "-grab_y", "80", "-i", ":7"},
                         kSegments,
                         kPattern}),
                 {640, 360}},
        GrabCase{"OddAreaAtOddPlacePadded",
                 grab(PixelRect{301, 201, 641, 361}, PixelSize{1920, 1080}),
                 concat({kQuiet,
                         x11grab("1"),
                         {"-video_size", "641x361", "-grab_x", "301", "-grab_y", "201", "-i", ":7",
                          "-vf", kPad},
                         kSegments,
                         kPattern}),
                 {642, 362}},
        GrabCase{
            "AreaScaledIntoTheEarlierSize",
            grab(PixelRect{5, 7, 1921, 1080}, PixelSize{2560, 1440}, PixelSize{1280, 720}),
            concat({kQuiet,
                    x11grab("1"),
                    {"-video_size", "1921x1080", "-grab_x", "5", "-grab_y", "7", "-i", ":7", "-vf",
                     "scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_"
                     "by=2,pad=1280:720:(ow-iw)/2:(oh-ih)/2"},
                    kSegments,
                    kPattern}),
            {1280, 720}},
        // The window went off the screen after a move: the whole screen, in
        // the size the buffer has.
        GrabCase{"WholeScreenScaledIntoTheEarlierSize",
                 grab(std::nullopt, PixelSize{1920, 1080}, PixelSize{640, 360}),
                 concat({kQuiet,
                         x11grab("1"),
                         {"-i", ":7", "-vf",
                          "scale=640:360:force_original_aspect_ratio=decrease:force_divisible_"
                          "by=2,pad=640:360:(ow-iw)/2:(oh-ih)/2"},
                         kSegments,
                         kPattern}),
                 {640, 360}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipeCase {
  const char* name;
  ffmpeg_pipe::PipeParams params;
  Args expected;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class PipeCommand : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeCommand, IsExactly) {
  EXPECT_EQ(ffmpeg_pipe::command(GetParam().params), GetParam().expected);
}

// Frames are stamped when read; sound by its sample count, never by when a
// busy encoder read it.
Args raw_frames(const char* size) {
  return {"-use_wallclock_as_timestamps",
          "1",
          "-thread_queue_size",
          "512",
          "-f",
          "rawvideo",
          "-pixel_format",
          "bgra",
          "-video_size",
          size,
          "-framerate",
          "60",
          "-i",
          "pipe:0"};
}
const Args kSound = {"-thread_queue_size", "512", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
                     "/s/audio.fifo"};
const std::string kToYuv = "scale=in_color_matrix=bt709:out_color_matrix=bt709,format=yuv420p";

INSTANTIATE_TEST_SUITE_P(
    FfmpegPipe, PipeCommand,
    ::testing::Values(
        PipeCase{"TitleBarCutNoSound",
                 {.ffmpeg = "/x/ffmpeg",
                  .width = 1920,
                  .height = 1080,
                  .top_crop = 56,
                  .segment_dir = "/s"},
                 concat({kQuiet,
                         raw_frames("1920x1080"),
                         {"-vf", "crop=1920:1024:0:56," + kToYuv},
                         kSegments,
                         kPattern})},
        PipeCase{"WithSound",
                 {.ffmpeg = "/x/ffmpeg",
                  .width = 1280,
                  .height = 720,
                  .segment_dir = "/s",
                  .audio_fifo = "/s/audio.fifo"},
                 concat({kQuiet,
                         raw_frames("1280x720"),
                         kSound,
                         {"-vf", kToYuv},
                         kSegments,
                         {"-c:a", "aac", "-b:a", "192k"},
                         kPattern})},
        PipeCase{"OddSizePadded",
                 {.ffmpeg = "/x/ffmpeg", .width = 1281, .height = 721, .segment_dir = "/s"},
                 concat({kQuiet,
                         raw_frames("1281x721"),
                         {"-vf", "pad=1282:722:0:0," + kToYuv},
                         kSegments,
                         kPattern})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegPipe, FrameMemoryTuningJoinsTheEnvironment) {
  const std::string ours =
      "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:"
      "glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1";
  struct Case {
    Args environment;
    Args expected;
  };
  const Case cases[] = {
      {{"HOME=/h"}, {"HOME=/h", "GLIBC_TUNABLES=" + ours}},
      {{"GLIBC_TUNABLES=glibc.x=1", "PATH=/b"}, {"GLIBC_TUNABLES=glibc.x=1:" + ours, "PATH=/b"}},
      {{"GLIBC_TUNABLES="}, {"GLIBC_TUNABLES=" + ours}},
      {{}, {"GLIBC_TUNABLES=" + ours}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ffmpeg_pipe::frame_memory_environment(c.environment), c.expected);
}

// Frame kinds of a segment's video stream, one letter per frame.
std::string frame_kinds(const fs::path& segment) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "frame=pict_type", "-of", "csv=p=0", segment.string()});
  if (!run || !run->status.success()) return "ffprobe failed";
  std::string kinds;
  std::istringstream lines(run->stdout_text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) kinds += line.front();
  return kinds;
}

// The video stream's codec, size and pixel format.
std::string stream_of(const fs::path& segment) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,pix_fmt,width,height", "-of", "csv=p=0",
                              segment.string()});
  if (!run || !run->status.success()) return "ffprobe failed";
  // MPEG-TS lists the stream once more under its program.
  return run->stdout_text.substr(0, run->stdout_text.find('\n'));
}

// An odd area at an odd place, pointer drawn: the system's ffmpeg itself
// runs the command (no program in between), and writes one-second H.264
// segments of the padded size, each starting with its one key frame.
TEST(FfmpegGrab, RecordsAnAreaIntoOneSecondSegmentsStartingWithKeyFrames) {
  testing::Xvfb x(640, 360);
  testing::TempDir dir;
  const std::optional<fs::path> ffmpeg = ffbin::find_with(ffbin::SearchRoots::system());
  ASSERT_TRUE(ffmpeg);
  const auto params = ffmpeg_grab::GrabParams{.ffmpeg = *ffmpeg,
                                              .display = x.display(),
                                              .area = PixelRect{33, 17, 321, 181},
                                              .screen = PixelSize{640, 360},
                                              .segment_dir = dir.path()};
  auto child = Subprocess::spawn(SpawnOptions{.argv = ffmpeg_grab::command(params),
                                              .stdin_mode = Stdio::kNull,
                                              .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(child) << child.error().chain();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(child->pid()) / "exe", ec),
            fs::canonical(*ffmpeg));
  // seg-000002 appearing means the first two segments are complete.
  bool third = testing::wait_until([&] { return fs::exists(dir.path() / "seg-000002.ts"); },
                                   std::chrono::seconds(20));
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);  // still running until killed
  ASSERT_TRUE(third);

  for (const char* name : {"seg-000000.ts", "seg-000001.ts"}) {
    EXPECT_EQ(stream_of(dir.path() / name), "h264,322,182,yuv420p") << name;
    EXPECT_EQ(frame_kinds(dir.path() / name), "I" + std::string(59, 'P')) << name;
  }
}

}  // namespace
}  // namespace zentrel::capture
