// The window-capture back end: the game window's frames and the system's
// sound, piped into ffmpeg (frames on its standard input, sound through a
// FIFO in the segment folder). The parts are the window feed's (frame
// memory, frame pipe, handlers and writers); this back end assembles them
// into one session per recording run and takes the session apart again.
//
// Threads: as every back end, called one call at a time by the Recorder (see
// capture_method.h). The stream's own threads call the handlers, which never
// block; the writers run on their own threads, owned by the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "capture/capture_method.h"
#include "capture/capture_target.h"
#include "capture/frame_memory.h"
#include "capture/frame_pipe.h"
#include "capture/window_feed.h"
#include "context/app.h"

namespace zentrel::capture {

class WindowCaptureMethod : public CaptureMethod {
 public:
  // `app` outlives this back end.
  WindowCaptureMethod(const App& app, bool exclude_window_titlebar, bool record_audio,
                      VideoOptions video = {});
  ~WindowCaptureMethod() override;

  std::string_view name() const override { return "window"; }
  bool ready() override;
  Result<void> start(const std::filesystem::path& segment_dir) override;
  void stop() override;
  CaptureStatus check() override;
  std::optional<StreamFormat> format() const override { return format_; }
  std::string options_text() const override;
  static std::string options_text_for(bool exclude_window_titlebar, bool record_audio,
                                      const VideoOptions& video = {});

 private:
  struct Session;
  Result<std::unique_ptr<Session>> assemble(const std::filesystem::path& segment_dir);
  CaptureStatus check_locked() REQUIRES(session_mu_);

  // Constant after construction.
  const App& app_;
  const bool exclude_window_titlebar_;
  const bool record_audio_;
  const VideoOptions video_;

  // Besides the Recorder's calls, the exit hook may stop a running session
  // from any thread; the session is taken out under this lock and taken
  // apart outside it. check never waits for it.
  Mutex session_mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(session_mu_);
  // Written by start, read by the Recorder between its calls.
  std::optional<StreamFormat> format_;
  // The stream size of the game session, kept for its later runs.
  SessionSize session_size_;
};

}  // namespace zentrel::capture
