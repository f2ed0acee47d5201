// The screen-area back end: ffmpeg grabs the part of the X screen the game
// window covers (x11grab), or the whole screen, pointer included. No audio.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"
#include "capture/capture_method.h"
#include "capture/capture_target.h"
#include "capture/ffmpeg_grab.h"
#include "context/app.h"
#include "game/roblox_window.h"

namespace zentrel::capture {

// The process ids in pgrep's output, one per line; unparsable lines and
// `own_pid` are left out.
std::vector<int32_t> parse_pids(std::string_view pgrep_output, int32_t own_pid);

// A pgrep pattern matching this folder's encoders only: the folder's text
// with every regular-expression character escaped.
std::string orphan_pattern(const std::filesystem::path& segment_dir);

// A window counts as moved once it has stayed at one new place (or size)
// for kSettleTime: a drag in progress restarts nothing. Time, not calls:
// however often it is asked.
class MoveSettle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettleTime{1};
  // Starts over from the place the encoder crops to.
  void reset(std::optional<PixelRect> cropped);
  // Where the window is at `now` (nullopt: off the screen); true once it
  // has been at one place other than the cropped one for kSettleTime.
  bool observe(std::optional<PixelRect> seen, Clock::time_point now);

 private:
  std::optional<PixelRect> cropped_;
  std::optional<PixelRect> last_seen_;
  std::optional<Clock::time_point> seen_since_;  // set while away from cropped_
};

// Not thread-safe: the Recorder serialises every call under its lock.
//
// While cropping, check() also looks for the game window again: once the
// window has stayed at a new place or size for a second (a drag settles),
// it answers kRestart, and the next start grabs the new rectangle scaled
// into the game session's size (SessionSize), so the buffer goes on. A
// session's window that has yet to show that size is not ready(); without
// a window (or with one off the screen) the whole screen stands in.
class ScreenAreaMethod : public CaptureMethod {
 public:
  // `app` outlives this back end.
  ScreenAreaMethod(const App& app, bool crop_to_roblox_window, bool exclude_window_titlebar,
                   VideoOptions video = {});
  ~ScreenAreaMethod() override;

  std::string_view name() const override { return "screen-area"; }
  bool ready() override;
  Result<void> start(const std::filesystem::path& segment_dir) override;
  void stop() override;
  CaptureStatus check() override;
  std::optional<StreamFormat> format() const override { return format_; }
  std::string options_text() const override;
  static std::string options_text_for(bool crop_to_roblox_window, bool exclude_window_titlebar,
                                      const VideoOptions& video = {});

 private:
  // What the window's place on the screen gives now: nullopt without a
  // window, else the rectangle (itself nullopt when the window is off-screen).
  using Located = std::optional<std::optional<PixelRect>>;
  Located locate() const;
  std::optional<PixelRect> crop_rect();
  // The game session's size, after showing it `rect` (nullopt: none to go by).
  std::optional<FrameSize> session_size(const std::optional<PixelRect>& rect);
  bool window_moved();
  Result<void> spawn_ffmpeg(const ffmpeg_grab::GrabParams& params);
  // The size a grab of `grabbed` is scaled into under the height limit;
  // none when it fits.
  std::optional<PixelSize> limited_output(std::optional<PixelSize> grabbed) const;

  // Constant after construction.
  const App& app_;
  const bool crop_to_roblox_window_;
  const bool exclude_window_titlebar_;
  const VideoOptions video_;

  std::optional<Subprocess> child_;
  // What the running encoder runs on, and since when.
  EncoderSetup setup_;
  std::chrono::steady_clock::time_point started_;
  // The rectangle the running encoder grabs (nullopt: the whole screen),
  // and whether a check found the window moved.
  std::optional<PixelRect> cropped_;
  MoveSettle settle_;
  bool moved_ = false;
  // The last run's format.
  std::optional<StreamFormat> format_;
  // What every run of a game session is scaled into.
  SessionSize session_size_;
};

// Kills encoders left over from an earlier run that write into `segment_dir`.
// Only this user's processes are considered; this process is never killed.
void reap_orphan_ffmpeg(const std::filesystem::path& segment_dir);

}  // namespace zentrel::capture
