/*
 * Checks a program that takes ffmpeg command lines written for macOS, rewrites them for Linux and
 * runs the system's ffmpeg with the result. Some tests call the translation functions directly and
 * compare whole argument lists, built from shared fragments so that a macOS list and its Linux
 * counterpart differ just where a rewrite is expected. Others start the built program from the
 * bundle and judge it by its exit status, its stderr and the files it leaves. The recording test
 * needs an X server, ffprobe and /usr/bin/ffmpeg.
 */
#include <signal.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "capture/ffmpeg_translate.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// Order is kept, which matters because ffmpeg applies an option to the next input or output named
// after it.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The segment output options every capture ends with, as written for macOS.
const Args kSegmentOut = {"-fps_mode",
                          "cfr",
                          "-r",
                          "60",
                          "-c:v",
                          "h264_videotoolbox",
                          "-realtime",
                          "1",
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
// ... and as the system ffmpeg gets them.
const Args kSegmentOutLinux = {"-fps_mode",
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
const Args kQuiet = {"-hide_banner", "-loglevel", "error"};

// Builds the options without a program name, so tests that start a process insert one at the
// front. -vf and what follows come after -i and therefore apply to the output. The %06d pattern
// numbers segments from zero: seg-000000.ts, seg-000001.ts.
Args screen_capture(const std::string& input, const std::string& folder) {
  return concat({kQuiet,
                 {"-f", "avfoundation", "-capture_cursor", "1", "-framerate", "60", "-pixel_format",
                  "nv12", "-i", input, "-vf", "crop=320:240:16:8"},
                 kSegmentOut,
                 {folder + "/seg-%06d.ts"}});
}

// Raw video carries no header, so size and pixel format have to survive translation: one bgra
// frame is 1920 × 1080 × 4 = 8,294,400 bytes, and a wrong format would split the stream at the
// wrong places. The avfoundation input, in contrast, loses its -pixel_format.
const Args kPipeVideo = {"-use_wallclock_as_timestamps",
                         "1",
                         "-thread_queue_size",
                         "512",
                         "-f",
                         "rawvideo",
                         "-pixel_format",
                         "bgra",
                         "-video_size",
                         "1920x1080",
                         "-framerate",
                         "60",
                         "-i",
                         "pipe:0"};
const Args kPipeAudio = {"-use_wallclock_as_timestamps",
                         "1",
                         "-thread_queue_size",
                         "512",
                         "-f",
                         "f32le",
                         "-ar",
                         "48000",
                         "-ac",
                         "2",
                         "-i",
                         "/t/segments/audio.fifo"};
// Keeps 1024 rows from row 56 down, so 56 + 1024 = 1080 reaches the bottom edge and the top 56
// rows are cut off.
const Args kPipeFilter = {"-vf",
                          "crop=1920:1024:0:56,scale=in_color_matrix=bt709:out_color_"
                          "matrix=bt709,format=yuv420p"};
// Copies streams without encoding and names no Apple device or encoder, so translation has to
// return it unchanged.
const Args kConcat = {"-hide_banner",
                      "-loglevel",
                      "error",
                      "-f",
                      "concat",
                      "-safe",
                      "0",
                      "-i",
                      "/t/concat-1.txt",
                      "-c",
                      "copy",
                      "-movflags",
                      "+faststart",
                      "-y",
                      "/o/g/2025-03-14-153012/landscape.mp4"};

struct TranslationCase {
  const char* name;
  Args in;
  Args out;
};

void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, MapsAppleInputsAndEncoders) {
  // The second argument is the display that the screen number is joined to: input 3:none becomes
  // :7.3.
  auto result = ffmpeg_translate::translate(GetParam().in, ":7");
  ASSERT_TRUE(result) << result.error().chain();
  // A successful result may also be a ListDevices, so the alternative is checked before std::get,
  // which would throw on the wrong one.
  ASSERT_TRUE(std::holds_alternative<ffmpeg_translate::Arguments>(*result));
  EXPECT_EQ(std::get<ffmpeg_translate::Arguments>(*result), GetParam().out);
}

// libx264 and its preset, tune and scene-cut options take the place of h264_videotoolbox at the
// same spot. -realtime and -allow_sw vanish with their values even when, as in VerticalExport,
// -b:v stands between them and the encoder. aac_at becomes aac, while -c:a copy is left alone.
INSTANTIATE_TEST_SUITE_P(
    Standin, Translation,
    ::testing::Values(
        TranslationCase{"ScreenCropCapture", screen_capture("3:none", "/t/segments"),
                        concat({kQuiet,
                                {"-f", "x11grab", "-draw_mouse", "1", "-framerate", "60", "-i",
                                 ":7.3", "-vf", "crop=320:240:16:8"},
                                kSegmentOutLinux,
                                {"/t/segments/seg-%06d.ts"}})},
        TranslationCase{
            "PipedFramesKeepRawPixelFormat",
            concat({kQuiet, kPipeVideo, kPipeFilter, kSegmentOut, {"/s/seg-%06d.ts"}}),
            concat({kQuiet, kPipeVideo, kPipeFilter, kSegmentOutLinux, {"/s/seg-%06d.ts"}})},
        TranslationCase{"PipedFramesWithAudio",
                        concat({kQuiet,
                                kPipeVideo,
                                kPipeAudio,
                                kPipeFilter,
                                kSegmentOut,
                                {"-c:a", "aac_at", "-b:a", "192k", "/s/seg-%06d.ts"}}),
                        concat({kQuiet,
                                kPipeVideo,
                                kPipeAudio,
                                kPipeFilter,
                                kSegmentOutLinux,
                                {"-c:a", "aac", "-b:a", "192k", "/s/seg-%06d.ts"}})},
        TranslationCase{"ConcatUnchanged", kConcat, kConcat},
        TranslationCase{"VerticalExport",
                        {"-hide_banner", "-loglevel",
                         "error",        "-re",
                         "-i",           "/c/landscape.mp4",
                         "-vf",          "crop=ih*9/16:ih,scale=1080:1920",
                         "-r",           "30",
                         "-c:v",         "h264_videotoolbox",
                         "-b:v",         "8M",
                         "-realtime",    "1",
                         "-allow_sw",    "0",
                         "-c:a",         "copy",
                         "-movflags",    "+faststart",
                         "-y",           "/c/vertical.mp4"},
                        {"-hide_banner",
                         "-loglevel",
                         "error",
                         "-re",
                         "-i",
                         "/c/landscape.mp4",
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
                         "/c/vertical.mp4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Standin, DeviceListingRequestIsAnsweredHere) {
  auto result =
      ffmpeg_translate::translate({"-f", "avfoundation", "-list_devices", "true", "-i", ""}, ":7");
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<ffmpeg_translate::ListDevices>(*result));
}

TEST(Standin, UnmappableScreenInputsAreRefused) {
  // A screen input has to be a screen number followed by :none. These break that with an audio
  // device, a device name, a missing number and a bare word.
  for (const char* input : {"0:1", "Capture screen 0:none", ":none", "x"}) {
    auto result = ffmpeg_translate::translate(screen_capture(input, "/s"), ":7");
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error().message(), fmt::format("unsupported avfoundation input '{}'", input));
  }
}

TEST(Standin, X11InputNamesTheScreenOfTheDisplay) {
  struct Case {
    const char* display;
    unsigned screen;
    const char* input;
  };
  // The screen replaces a number already after the display: :99.0 with screen 2 gives :99.2.
  // Without a suffix it is added, :99 with 1 giving :99.1. The host part stays, and an empty
  // display stays empty instead of turning into .0.
  for (auto c : {Case{":99", 1, ":99.1"}, Case{":99.0", 2, ":99.2"},
                 Case{"host:10.0", 3, "host:10.3"}, Case{"", 0, ""}})
    EXPECT_EQ(ffmpeg_translate::x11_input(c.display, c.screen), c.input) << c.display;
}

fs::path standin() { return testing::bundle_dir() / "Resources" / "ffmpeg"; }

TEST(Standin, ListsOneCaptureScreenPerXScreen) {
  testing::Xvfb x(320, 240);
  auto run = run_and_capture(
      {standin().string(), "-f", "avfoundation", "-list_devices", "true", "-i", ""});
  ASSERT_TRUE(run) << run.error().chain();
  // The listing ends with a failure status, as ffmpeg's own does, so callers have to read stderr
  // rather than go by the exit code.
  EXPECT_FALSE(run->status.success());
  const std::string& err = run->stderr_text;
  // The address after @ varies, so the pattern accepts any hex number there. Newlines in the raw
  // string are part of the match, which fixes the order of the lines.
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       R"(\[AVFoundation indev @ 0x[0-9a-f]+\] AVFoundation video devices:
\[AVFoundation indev @ 0x[0-9a-f]+\] \[0\] Capture screen 0
\[AVFoundation indev @ 0x[0-9a-f]+\] AVFoundation audio devices:
)"));
  EXPECT_THAT(err, Not(HasSubstr("Capture screen 1")));
}

TEST(Standin, CaptureWithoutDisplayFailsInFfmpeg) {
  testing::TempDir dir;
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto args = screen_capture("0:none", dir.path().string());
  args.insert(args.begin(), standin().string());
  auto run = run_and_capture(args);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_FALSE(run->status.success());
  EXPECT_FALSE(run->stderr_text.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The stand-in runs the system's ffmpeg wherever PATH or the usual folders put
// it, never itself, and a copy of itself found in ffmpeg's place gives up
// instead of handing the work back.
TEST(Standin, FindsTheSystemEncoderOnThePathButNeverItself) {
  struct Case {
    const char* name;
    std::vector<std::string> path;  // folders under the case's tree; "@self": the stand-in's
    const char* chosen;             // ZENTREL_REAL_FFMPEG under the tree, nullptr: unset
    const char* expected;           // folder whose ffmpeg ran; nullptr: none, exit 127
  };
  // Folders a and b hold runnable scripts, plain holds one without execute permission, and copy
  // holds a copy of the program. In the last case a could run, yet no script may: the copy found
  // first ends the attempt with 127 instead of letting the search go on.
  const Case cases[] = {
      {"FirstOnPath", {"a", "b"}, nullptr, "a"},
      {"SelfOnPathSkipped", {"@self", "b"}, nullptr, "b"},
      {"NotExecutableSkipped", {"plain", "b"}, nullptr, "b"},
      {"ChosenWins", {"a"}, "b/ffmpeg", "b"},
      {"CopyOfItselfGivesUp", {"copy", "a"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tree;
    // Records its arguments beside itself, with shell built-ins only.
    for (const char* folder : {"a", "b", "plain"}) {
      const fs::path program = tree.path() / folder / "ffmpeg";
      testing::write_file(program, "#!/bin/sh\necho \"$*\" > \"${0%/*}/ran\"\n");
      fs::permissions(program, fs::perms(std::string_view(folder) == "plain" ? 0644 : 0755));
    }
    fs::create_directories(tree.path() / "copy");
    fs::copy_file(standin(), tree.path() / "copy" / "ffmpeg");
    std::string path;
    // The colon goes in before the second and later folders. A leading one would make an empty
    // entry, which stands for the current directory in PATH.
    for (const std::string& folder : c.path)
      path += (path.empty() ? "" : ":") +
              (folder == "@self" ? standin().parent_path() : tree.path() / folder).string();
    testing::ScopedEnv search("PATH", path);
    testing::ScopedEnv chosen(
        "ZENTREL_REAL_FFMPEG",
        c.chosen ? std::optional((tree.path() / c.chosen).string()) : std::nullopt);

    auto run = run_and_capture({standin().string(), "-hide_banner", "-version"});

    ASSERT_TRUE(run) << run.error().chain();
    // Looks in all four folders, so the test fails both when a wrong script ran and when the right
    // one did not.
    for (const char* folder : {"a", "b", "plain", "copy"}) {
      const bool expected = c.expected && std::string_view(folder) == c.expected;
      EXPECT_EQ(fs::exists(tree.path() / folder / "ran"), expected) << folder;
    }
    if (c.expected) {
      EXPECT_TRUE(run->status.success()) << run->stderr_text;
      EXPECT_EQ(testing::read_file(tree.path() / c.expected / "ran"), "-hide_banner -version\n");
    } else {
      EXPECT_EQ(run->status.code, 127) << run->status.describe();
      EXPECT_THAT(run->stderr_text, HasSubstr("another copy of Zentrel's encoder"));
    }
  }
}

TEST(Standin, EncoderCandidatesComeFromThePathThenTheUsualFolders) {
  using ffmpeg_translate::encoder_candidates;
  EXPECT_EQ(encoder_candidates("/opt/ff/ffmpeg", "/usr/bin"), Args{"/opt/ff/ffmpeg"});
  // The empty entry and the relative rel/bin are dropped, and /usr/bin/ loses its final slash. Of
  // the usual folders just /usr/local/bin is appended, since /usr/bin is already listed.
  EXPECT_EQ(
      encoder_candidates("", "/home/u/bin::rel/bin:/usr/bin/:/opt/x"),
      (Args{"/home/u/bin/ffmpeg", "/usr/bin/ffmpeg", "/opt/x/ffmpeg", "/usr/local/bin/ffmpeg"}));
  EXPECT_EQ(encoder_candidates("", ""), (Args{"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}));
}

// Frame kinds of a segment's video stream, one letter per frame.
std::string frame_kinds(const fs::path& segment) {
  // Asks for the picture type of each frame in the first video stream, one per line without a
  // section prefix, so 60 frames give a 60-letter string.
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "frame=pict_type", "-of", "csv=p=0", segment.string()});
  // This text cannot equal a string of frame letters, so the caller's comparison fails and shows
  // the reason.
  if (!run || !run->status.success()) return "ffprobe failed";
  std::string kinds;
  std::istringstream lines(run->stdout_text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) kinds += line.front();
  return kinds;
}

TEST(Standin, RecordsScreenIntoOneSecondSegmentsStartingWithKeyFrames) {
  testing::Xvfb x(640, 360);
  testing::TempDir dir;
  auto args = screen_capture("0:none", dir.path().string());
  args.insert(args.begin(), standin().string());
  // ffmpeg reads key presses from standard input, so it gets the null device and cannot be stopped
  // by a stray key.
  auto child = Subprocess::spawn(
      SpawnOptions{.argv = args, .stdin_mode = Stdio::kNull, .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(child) << child.error().chain();

  // The program replaces itself: the pid the system kills is ffmpeg's.
  fs::path exe = fs::path("/proc") / std::to_string(child->pid()) / "exe";
  // Polled because the child may not have replaced itself yet. /proc gives the resolved path of
  // the running program, hence canonical; the error_code form lets a failed read count as "not
  // yet" instead of throwing.
  EXPECT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == fs::canonical("/usr/bin/ffmpeg");
  }));
  // seg-000002 appearing means the first two segments are complete.
  bool third = testing::wait_until([&] { return fs::exists(dir.path() / "seg-000002.ts"); },
                                   std::chrono::seconds(20));
  // Kill and wait come before third is checked, so a recording that did not reach its third
  // segment leaves no ffmpeg running.
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);  // still running until killed
  ASSERT_TRUE(third);

  // The third segment is left out because the kill may have cut it short.
  for (const char* name : {"seg-000000.ts", "seg-000001.ts"}) {
    std::string kinds = frame_kinds(dir.path() / name);
    EXPECT_EQ(kinds, "I" + std::string(59, 'P')) << name;
  }
}

}  // namespace
}  // namespace zentrel
