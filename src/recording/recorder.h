// The Recorder: one capture back end tied to the segment folder, the segment
// ring and a watcher thread per recording run.
//
// Shared (std::shared_ptr) by start-up, the Controller, the tray and the
// settings window. All methods are thread-safe. Every start and stop leaves
// the segment folder and the ring empty, so the buffer never mixes two runs.
// Start, stop, reload and pausing each run whole under the recorder lock, so
// no caller ever sees a half-swapped back end. Lock order: the recorder lock
// before the ring's; the watcher thread takes only the ring's, so joining it
// under the recorder lock cannot deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"

#include "base/error.h"
#include "base/thread_annotations.h"
#include "capture/capture_method.h"
#include "config/config.h"
#include "platform/folders.h"
#include "recording/segment.h"

namespace zentrel {

class Recorder;

// While alive, recording is stopped and flagged paused; the Controller does
// not restart it until the scope ends.
class PauseScope {
 public:
  explicit PauseScope(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  PauseScope(PauseScope&&) noexcept = default;
  PauseScope& operator=(PauseScope&&) noexcept = default;
  ~PauseScope();

 private:
  std::shared_ptr<Recorder> recorder_;
};

namespace recorder {

// One recording run's watcher thread.
struct Watcher {
  std::shared_ptr<std::atomic<bool>> stop;
  // What ended the thread abnormally; written by the thread before it ends.
  std::shared_ptr<std::optional<std::string>> fault;
  // Steady-clock nanoseconds of the last segment's arrival (or of the start).
  std::shared_ptr<std::atomic<std::int64_t>> last_arrival;
  std::thread thread;
};

// A running encoder that has delivered no segment for this long is treated
// as failed: a frozen encoder would otherwise leave the buffer silently old.
inline constexpr std::chrono::seconds kStalledAfter{5};

}  // namespace recorder

class Recorder {
 public:
  // Creates the segment folder ("zentrel/segments" in the temporary folder)
  // and the configured back end. Error context "creating segment dir {path}".
  static Result<std::shared_ptr<Recorder>> create(const Config& config,
                                                  std::shared_ptr<SegmentRing> ring);
  // The same with the segment folder given (tests).
  static Result<std::shared_ptr<Recorder>> create_in(std::filesystem::path segment_dir,
                                                     const Config& config,
                                                     std::shared_ptr<SegmentRing> ring);
  ~Recorder();

  // Recreates the segment folder when it is gone (with the private checks;
  // a planted link or foreign folder is refused), empties ring and folder,
  // starts the back end and a watcher. Does nothing when already recording;
  // refuses while paused. Returns the back end's error unchanged.
  Result<void> start() EXCLUDES(mu_);
  // Stops the back end and the watcher, then empties ring and folder. Always
  // safe to call.
  void stop() EXCLUDES(mu_);
  // Rebuilds the back end from config.toml read afresh; leaves recording
  // stopped. On a read error the recorder is untouched.
  Result<void> reload_method() EXCLUDES(mu_);
  // Stops recording and flags it paused while the scope lives.
  static PauseScope pause_scope(const std::shared_ptr<Recorder>& recorder);

  // kIdle when not recording, else the back end's health; kFailed also
  // when the back end runs but no segment has arrived for kStalledAfter.
  CaptureStatus status() EXCLUDES(mu_);
  bool paused() const { return paused_.load(); }
  std::string method_name() EXCLUDES(mu_);
  const std::filesystem::path& segment_dir() const { return segment_dir_; }
  const std::shared_ptr<SegmentRing>& ring() const { return ring_; }

 private:
  friend class PauseScope;
  using DirOpener = std::function<Result<platform::PrivateDir>()>;
  Recorder(std::filesystem::path segment_dir, DirOpener open_dir, std::shared_ptr<SegmentRing> ring,
           std::unique_ptr<CaptureMethod> method);
  static Result<std::shared_ptr<Recorder>> create_with(std::filesystem::path segment_dir,
                                                       DirOpener open_dir, const Config& config,
                                                       std::shared_ptr<SegmentRing> ring);
  // Stops back end and watcher and empties the buffer; `during` names the
  // occasion in a watcher fault's log line.
  void stop_locked(const char* during) REQUIRES(mu_);
  // Joins the watcher; `during` names the occasion.
  static void join_watcher(std::optional<recorder::Watcher> watcher, const char* during);
  void empty_buffer();

  // Constant after construction.
  const std::filesystem::path segment_dir_;
  // Opens (and recreates) the segment folder with the private checks.
  const DirOpener open_dir_;
  const std::shared_ptr<SegmentRing> ring_;

  // Written under mu_; read without it by paused().
  std::atomic<bool> paused_{false};

  Mutex mu_;                                               // before the ring's lock, never after it
  std::unique_ptr<CaptureMethod> method_ GUARDED_BY(mu_);  // never null
  std::optional<recorder::Watcher> watcher_ GUARDED_BY(mu_);
};

}  // namespace zentrel
