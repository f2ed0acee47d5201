// What the window-capture back end records: the game's X11 window (XWayland
// included) when there is one, otherwise, in a Wayland session, the source
// the user chose through the desktop portal (the App's PortalChoice, which
// says how the portal is asked). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/app.h"
#include "platform/window_capture.h"

namespace zentrel::capture {

struct CaptureTarget {
  uint32_t window_id = 0;  // the X11 window; 0 with a portal stream
  std::unique_ptr<platform::CaptureStream> portal_stream;
  uint64_t choice = 0;  // the portal choice it records (PortalChoice::changed); 0 for X11
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  int32_t top_crop = 0;
};

// The game's window is looked for among `app`'s clients on its screen.
Result<CaptureTarget> locate_target(const App& app,
                                    const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar);

struct FrameSize {
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The size a game session records at. A session is one run of the game
// client, known by its pids (a new session shares none with the last); each
// decides its size afresh, from its window once that has kept one size of at
// least kMinWidth × kMinHeight for kSettleTime: a splash, or a window still
// being laid out, is not the game's size. The session's later runs keep it,
// the window fitted into it, so that their segments join one buffer. Time,
// not calls, decides, however often it is asked. Not thread-safe: a back
// end's calls are serialised by the Recorder.
class SessionSize {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettleTime{1};
  static constexpr uint32_t kMinWidth = 320;
  static constexpr uint32_t kMinHeight = 180;

  // The session's size once the game of `pids` has shown `window` at `now`
  // (nullopt: no window to go by); nullopt while it is still to be decided.
  std::optional<FrameSize> observe(std::span<const int64_t> pids, std::optional<FrameSize> window,
                                   Clock::time_point now);
  // The same without waiting: an undecided session takes `window` at once
  // (a start, or a source asked for once like the portal's stream).
  FrameSize take(std::span<const int64_t> pids, FrameSize window);

 private:
  // Starts a new session when `pids` share none with the current one's.
  void follow(std::span<const int64_t> pids);

  std::vector<int64_t> pids_;
  bool begun_ = false;
  std::optional<FrameSize> decided_;
  // The size the window has kept since `since_`, while undecided.
  std::optional<FrameSize> candidate_;
  Clock::time_point since_;
  std::optional<FrameSize> told_small_;  // the small size last logged
};

}  // namespace zentrel::capture
