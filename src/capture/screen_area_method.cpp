#include "capture/screen_area_method.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/parse.h"
#include "capture/encoder_probe.h"
#include "game/roblox_window.h"
#include "platform/ffbin.h"

namespace zentrel::capture {
namespace {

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

// A rectangle's size as the encoder makes the picture: even.
FrameSize even_size(const PixelRect& rect) {
  return FrameSize{static_cast<uint32_t>(rect.width + rect.width % 2),
                   static_cast<uint32_t>(rect.height + rect.height % 2)};
}

std::string place_text(const std::optional<PixelRect>& rect) {
  return rect ? ffmpeg_grab::area_text(*rect) : "full screen";
}

}  // namespace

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

ScreenAreaMethod::ScreenAreaMethod(const App& app, bool crop_to_roblox_window,
                                   bool exclude_window_titlebar, VideoOptions video)
    : app_(app),
      crop_to_roblox_window_(crop_to_roblox_window),
      exclude_window_titlebar_(exclude_window_titlebar),
      video_(video) {}

ScreenAreaMethod::~ScreenAreaMethod() { stop(); }

Result<void> ScreenAreaMethod::start(const std::filesystem::path& segment_dir) {
  if (child_) return {};
  // The display the window list reads is the one grabbed.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no X display to grab: DISPLAY is not set");
  reap_orphan_ffmpeg(segment_dir);
  auto ffmpeg = app_.encoder.get();
  if (!ffmpeg) return fail(app_.encoder.missing_text());
  const std::optional<PixelRect> rect = crop_rect();
  ffmpeg_grab::GrabParams params{.ffmpeg = *ffmpeg,
                                 .display = display,
                                 .area = rect,
                                 .screen = app_.screen.pixel_size.get(),
                                 .fps = video_.fps,
                                 .bitrate_kbps = video_.bitrate_kbps,
                                 .encoder = encoder_probe::settled_setup(app_, video_.encoder),
                                 .segment_dir = segment_dir};
  // Every run of the session is scaled into its size, so that they join; a
  // window cropped fixes it, if undecided. The whole screen never does.
  const std::optional<FrameSize> session =
      rect ? session_size_.take(app_.game.client_pids(), even_size(*rect)) : session_size(rect);
  if (session) {
    const PixelSize kept{static_cast<int32_t>(session->width),
                         static_cast<int32_t>(session->height)};
    if (ffmpeg_grab::encoded_size(ffmpeg_grab::grabbed_size(params), std::nullopt) != kept)
      params.output = kept;
  }
  // A picture taller than the limit is scaled down, its shape kept.
  if (auto limited = limited_output(params.output ? params.output : ffmpeg_grab::grabbed_size(params)))
    params.output = limited;
  const std::optional<PixelSize> output = params.output;
  auto spawned = spawn_ffmpeg(params);
  if (spawned) {
    setup_ = params.encoder;
    started_ = std::chrono::steady_clock::now();
    cropped_ = rect;
    settle_.reset(rect);
    moved_ = false;
    const PixelSize size =
        ffmpeg_grab::encoded_size(ffmpeg_grab::grabbed_size(params), output);
    format_ = StreamFormat{.method = std::string(name()),
                           .width = static_cast<uint32_t>(size.width),
                           .height = static_cast<uint32_t>(size.height),
                           .fps = params.fps,
                           .audio = false,
                           .encoder = params.encoder.encoder};
  }
  return spawned;
}

std::string ScreenAreaMethod::options_text() const {
  return options_text_for(crop_to_roblox_window_, exclude_window_titlebar_, video_);
}

std::string ScreenAreaMethod::options_text_for(bool crop_to_roblox_window,
                                               bool exclude_window_titlebar,
                                               const VideoOptions& video) {
  return fmt::format("screen-area crop_to_roblox_window={} exclude_window_titlebar={} {}",
                     crop_to_roblox_window, exclude_window_titlebar, video_options_text(video));
}

std::optional<PixelSize> ScreenAreaMethod::limited_output(std::optional<PixelSize> grabbed) const {
  if (!grabbed || grabbed->height <= 0 || video_.max_height == kNoHeightLimit ||
      static_cast<uint32_t>(grabbed->height) <= video_.max_height)
    return std::nullopt;
  const auto fitted =
      ffmpeg_args::limited_size(static_cast<uint32_t>(grabbed->width),
                                static_cast<uint32_t>(grabbed->height), video_.max_height);
  return PixelSize{static_cast<int32_t>(fitted.width), static_cast<int32_t>(fitted.height)};
}

void MoveSettle::reset(std::optional<PixelRect> cropped) {
  cropped_ = cropped;
  last_seen_ = cropped;
  seen_since_.reset();
}

bool MoveSettle::observe(std::optional<PixelRect> seen, Clock::time_point now) {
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

ScreenAreaMethod::Located ScreenAreaMethod::locate() const {
  auto window = roblox_window::find_window(*app_.desktop.window_list.get(), app_.game.client_pids());
  if (!window) return std::nullopt;
  const int32_t top = roblox_window::top_crop(*window, exclude_window_titlebar_, app_.screen);
  return roblox_window::screen_rect(*window, top, app_.screen.pixel_size.get());
}

std::optional<PixelRect> ScreenAreaMethod::crop_rect() {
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

bool ScreenAreaMethod::ready() {
  if (!crop_to_roblox_window_) return true;
  const Located located = locate();
  // Without a window, or with one off the screen, the whole screen stands in.
  if (!located || !*located) return true;
  return session_size(*located).has_value();
}

std::optional<FrameSize> ScreenAreaMethod::session_size(
    const std::optional<PixelRect>& rect) {
  std::optional<FrameSize> seen;
  if (rect) seen = even_size(*rect);
  return session_size_.observe(app_.game.client_pids(), seen, SessionSize::Clock::now());
}

bool ScreenAreaMethod::window_moved() {
  if (!crop_to_roblox_window_) return false;
  Located located = locate();
  // Watched while a stand-in runs too, so the size is known once it settles.
  if (located && *located) (void)session_size(*located);
  // A window that is gone (minimised, closing) leaves the encoder as it is.
  if (!located) return settle_.observe(cropped_, MoveSettle::Clock::now());
  if (!settle_.observe(*located, MoveSettle::Clock::now())) return false;
  spdlog::info("Roblox window moved or resized ({} → {}); restarting capture", place_text(cropped_),
               place_text(*located));
  return true;
}

Result<void> ScreenAreaMethod::spawn_ffmpeg(const ffmpeg_grab::GrabParams& params) {
  spdlog::info("x11grab area: {}", place_text(params.area));
  if (auto filter = ffmpeg_grab::filter_text(ffmpeg_grab::grabbed_size(params), params.output))
    spdlog::info("ffmpeg video filter: {}", *filter);
  auto child = Subprocess::spawn(SpawnOptions{.argv = ffmpeg_grab::command(params),
                                              .stdin_mode = Stdio::kNull,
                                              .stdout_mode = Stdio::kNull,
                                              .stderr_mode = Stdio::kInherit});
  if (!child) return fail(std::move(child.error()).context("spawning ffmpeg"));
  spdlog::info("ffmpeg capture started (pid {})", child->pid());
  child_.emplace(std::move(*child));
  return {};
}

void ScreenAreaMethod::stop() {
  if (!child_) return;
  Subprocess child = std::move(*child_);
  child_.reset();
  // A child that already ended fails both calls harmlessly; either way it
  // is reaped.
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

CaptureStatus ScreenAreaMethod::check() {
  if (!child_) return CaptureStatus::kIdle;
  auto ended = child_->try_wait();
  if (!ended) {
    spdlog::warn("error checking ffmpeg status: {}", ended.error().chain());
    return CaptureStatus::kFailed;
  }
  if (ended->has_value()) {
    spdlog::warn("ffmpeg exited unexpectedly: {}", (*ended)->describe());
    encoder_probe::note_encoder_end(app_, setup_, std::chrono::steady_clock::now() - started_,
                                    (*ended)->describe());
    setup_ = {};  // counted once however often it is checked
    return CaptureStatus::kFailed;
  }
  if (moved_ || (moved_ = window_moved())) return CaptureStatus::kRestart;
  return CaptureStatus::kRunning;
}

}  // namespace zentrel::capture
