#include "capture/ffmpeg_crop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/parse.h"
#include "capture/ffmpeg_args.h"
#include "game/roblox_window.h"
#include "platform/ffbin.h"

namespace zentrel::capture {
namespace {

constexpr int kListingAttempts = 5;
constexpr auto kListingRetryDelay = std::chrono::milliseconds(500);

// Splits at "\n", dropping a "\r" before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Text of the device index in a listing line: after the first "] [" up to
// the next "]".
std::optional<uint32_t> index_in(std::string_view line) {
  size_t open = line.find("] [");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(open + 3);
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return parse_decimal<uint32_t>(rest.substr(0, close));
}

bool names_capture_screen(std::string_view line) {
  // The third piece when split at each "] ".
  for (int piece = 0; piece < 2; ++piece) {
    size_t cut = line.find("] ");
    if (cut == std::string_view::npos) return false;
    line.remove_prefix(cut + 2);
  }
  return line.starts_with("Capture screen");
}

}  // namespace

std::optional<uint32_t> parse_screen_index(std::string_view listing) {
  bool in_video = false;
  for (std::string_view line : lines_of(listing)) {
    if (line.find("AVFoundation video devices:") != std::string_view::npos) {
      in_video = true;
      continue;
    }
    if (line.find("AVFoundation audio devices:") != std::string_view::npos) {
      in_video = false;
      continue;
    }
    if (!in_video || !names_capture_screen(line)) continue;
    if (auto index = index_in(line)) return index;
  }
  return std::nullopt;
}

std::vector<int32_t> parse_pids(std::string_view pgrep_output, int32_t own_pid) {
  std::vector<int32_t> pids;
  for (std::string_view line : lines_of(pgrep_output)) {
    auto pid = parse_decimal<int32_t>(ascii::trim(line));
    if (pid && *pid != own_pid) pids.push_back(*pid);
  }
  return pids;
}

std::string orphan_pattern(const std::filesystem::path& segment_dir) {
  // pgrep takes an extended regular expression: escape the folder so that
  // its characters match only themselves.
  std::string escaped;
  for (char c : segment_dir.string()) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return "ffmpeg.*" + escaped;
}

void reap_orphan_ffmpeg(const std::filesystem::path& segment_dir) {
  // Limited to our own user: another user's encoder is not ours to kill.
  auto run = run_and_capture(
      {"/usr/bin/pgrep", "-u", std::to_string(::getuid()), "-f", orphan_pattern(segment_dir)});
  if (!run || !run->status.success()) return;
  for (int32_t pid : parse_pids(run->stdout_text, static_cast<int32_t>(::getpid()))) {
    spdlog::info("reaping orphan ffmpeg pid {} from prior session", pid);
    // Best effort: an orphan that is already gone needs nothing more.
    (void)run_and_capture({"/bin/kill", std::to_string(pid)});
  }
}

FfmpegCrop::FfmpegCrop(const App& app, bool crop_to_roblox_window, bool exclude_window_titlebar)
    : app_(app),
      crop_to_roblox_window_(crop_to_roblox_window),
      exclude_window_titlebar_(exclude_window_titlebar) {}

FfmpegCrop::~FfmpegCrop() { stop(); }

Result<void> FfmpegCrop::start(const std::filesystem::path& segment_dir) {
  if (child_) return {};
  reap_orphan_ffmpeg(segment_dir);
  if (!screen_index_) {
    auto index = find_screen_capture_index();
    if (!index) return fail(index.error());
    spdlog::info("screen capture device index: {}", *index);
    screen_index_ = *index;
  }
  const std::optional<roblox_window::PixelRect> rect = crop_rect();
  std::optional<roblox_window::PixelSize> output;
  if (keep_size_ && format_ && format_->width > 0)
    output = roblox_window::PixelSize{static_cast<int32_t>(format_->width),
                                      static_cast<int32_t>(format_->height)};
  std::optional<std::string> filter;
  if (rect) filter = encode_filter_text(*rect, output);
  auto spawned = spawn_ffmpeg(*screen_index_, filter, segment_dir);
  if (spawned) {
    cropped_ = rect;
    settle_.reset(rect);
    moved_ = false;
    keep_size_ = false;
    uint32_t width = 0, height = 0;  // the whole screen of unknown size
    if (output) {
      width = static_cast<uint32_t>(output->width);
      height = static_cast<uint32_t>(output->height);
    } else if (rect) {
      width = static_cast<uint32_t>(rect->width + rect->width % 2);
      height = static_cast<uint32_t>(rect->height + rect->height % 2);
    } else if (auto screen = app_.screen.pixel_size.get()) {
      width = static_cast<uint32_t>(screen->width);
      height = static_cast<uint32_t>(screen->height);
    }
    format_ = StreamFormat{
        .method = std::string(name()), .width = width, .height = height, .fps = 60, .audio = false};
  }
  return spawned;
}

std::string FfmpegCrop::options_text() const {
  return options_text_for(crop_to_roblox_window_, exclude_window_titlebar_);
}

std::string FfmpegCrop::options_text_for(bool crop_to_roblox_window, bool exclude_window_titlebar) {
  return fmt::format("ffmpeg-crop crop_to_roblox_window={} exclude_window_titlebar={}",
                     crop_to_roblox_window, exclude_window_titlebar);
}

std::string encode_filter_text(const roblox_window::PixelRect& rect,
                               std::optional<roblox_window::PixelSize> output) {
  std::string filter = crop_filter_text(rect) + ":exact=1";
  if (output) {
    filter += fmt::format(
        ",scale={0}:{1}:force_original_aspect_ratio=decrease:force_divisible_by=2,"
        "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2",
        output->width, output->height);
  } else if (rect.width % 2 != 0 || rect.height % 2 != 0) {
    filter += ",pad=ceil(iw/2)*2:ceil(ih/2)*2";
  }
  return filter;
}

void MoveSettle::reset(std::optional<roblox_window::PixelRect> cropped) {
  cropped_ = cropped;
  last_seen_ = cropped;
  seen_since_.reset();
}

bool MoveSettle::observe(std::optional<roblox_window::PixelRect> seen, Clock::time_point now) {
  if (seen == cropped_) {
    // Back where the encoder crops: nothing to do.
    last_seen_ = seen;
    seen_since_.reset();
    return false;
  }
  if (!seen_since_ || seen != last_seen_) {
    last_seen_ = seen;
    seen_since_ = now;
    return false;
  }
  return now - *seen_since_ >= kSettleTime;
}

Result<uint32_t> FfmpegCrop::find_screen_capture_index() {
  for (int attempt = 1; attempt <= kListingAttempts; ++attempt) {
    if (auto ffmpeg = app_.encoder.get()) {
      auto run = run_and_capture(
          {ffmpeg->string(), "-f", "avfoundation", "-list_devices", "true", "-i", ""});
      if (run) {
        if (auto index = parse_screen_index(run->stderr_text)) return *index;
      }
    }
    if (attempt == kListingAttempts) break;
    spdlog::warn(
        "avfoundation device list missing 'Capture screen' (attempt {}/{}); retrying in {}ms",
        attempt, kListingAttempts, kListingRetryDelay.count());
    std::this_thread::sleep_for(kListingRetryDelay);
  }
  return fail("could not find 'Capture screen' avfoundation device");
}

std::string crop_filter_text(const roblox_window::PixelRect& rect) {
  return fmt::format("crop={}:{}:{}:{}", rect.width, rect.height, rect.x, rect.y);
}

FfmpegCrop::Located FfmpegCrop::locate() const {
  auto window = roblox_window::find_window(*app_.desktop.window_list.get(), app_.screen,
                                           app_.game.client_pids());
  if (!window) return std::nullopt;
  const int32_t top = roblox_window::top_crop(*window, exclude_window_titlebar_, app_.screen);
  return roblox_window::screen_rect(*window, top, app_.screen.pixel_size.get());
}

std::optional<roblox_window::PixelRect> FfmpegCrop::crop_rect() {
  if (!crop_to_roblox_window_) return std::nullopt;
  Located located = locate();
  if (!located) {
    spdlog::info("no Roblox window found; capturing full screen");
    return std::nullopt;
  }
  // A window wholly off the screen has nothing to crop to.
  if (!*located) spdlog::info("Roblox window is off the screen; capturing full screen");
  return *located;
}

bool FfmpegCrop::window_moved() {
  if (!crop_to_roblox_window_) return false;
  Located located = locate();
  // A window that is gone (minimised, closing) leaves the encoder as it is.
  if (!located) return settle_.observe(cropped_, MoveSettle::Clock::now());
  if (!settle_.observe(*located, MoveSettle::Clock::now())) return false;
  spdlog::info("Roblox window moved or resized ({} → {}); restarting capture",
               cropped_ ? crop_filter_text(*cropped_) : "full screen",
               *located ? crop_filter_text(**located) : "full screen");
  return true;
}

Result<void> FfmpegCrop::spawn_ffmpeg(uint32_t index, const std::optional<std::string>& crop,
                                      const std::filesystem::path& segment_dir) {
  auto ffmpeg = app_.encoder.get();
  if (!ffmpeg) return fail(app_.encoder.missing_text());
  if (crop) spdlog::info("ffmpeg crop filter: {}", *crop);
  std::vector<std::string> argv = {ffmpeg->string(),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "avfoundation",
                                   "-capture_cursor",
                                   "1",
                                   "-framerate",
                                   "60",
                                   "-pixel_format",
                                   "nv12",
                                   "-i",
                                   fmt::format("{}:none", index)};
  if (crop) argv.insert(argv.end(), {"-vf", *crop});
  ffmpeg_args::encode_segment_output(argv, "60");
  argv.push_back(ffmpeg_args::segment_pattern(segment_dir));
  auto child = Subprocess::spawn(SpawnOptions{.argv = std::move(argv),
                                              .stdin_mode = Stdio::kNull,
                                              .stdout_mode = Stdio::kNull,
                                              .stderr_mode = Stdio::kInherit});
  if (!child) return fail(std::move(child.error()).context("spawning ffmpeg"));
  spdlog::info("ffmpeg capture started (pid {})", child->pid());
  child_.emplace(std::move(*child));
  return {};
}

void FfmpegCrop::stop() {
  if (!child_) return;
  Subprocess child = std::move(*child_);
  child_.reset();
  // A child that already ended fails both calls harmlessly; either way it
  // is reaped.
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

CaptureStatus FfmpegCrop::check() {
  if (!child_) return CaptureStatus::kIdle;
  auto ended = child_->try_wait();
  if (!ended) {
    spdlog::warn("error checking ffmpeg status: {}", ended.error().chain());
    return CaptureStatus::kFailed;
  }
  if (ended->has_value()) {
    spdlog::warn("ffmpeg exited unexpectedly: {}", (*ended)->describe());
    return CaptureStatus::kFailed;
  }
  if (moved_ || (moved_ = window_moved())) {
    // The next run keeps this one's size so that both join in one buffer;
    // a whole-screen stand-in for a window not up yet is not worth that.
    keep_size_ = cropped_.has_value();
    return CaptureStatus::kRestart;
  }
  return CaptureStatus::kRunning;
}

}  // namespace zentrel::capture
