// The Recorder: one capture back end tied to the segment folder, the segment
// ring and a watcher thread per recording run.
//
// Shared (std::shared_ptr) by start-up, the Controller, the tray and the
// settings window. All methods are thread-safe. Each recording run writes
// into a folder of its own ("run-{owner}-NNNNNN" in the segment folder); the
// owner in the name keeps the run folders of another running copy out of
// every clean-up (another session's copy may share the folder). A stop keeps
// the ring's segments, clippable, until a run of another format starts or
// discard() empties them: the moments before a game ends stay clippable,
// and a run of the same format carries the buffer on. Each segment carries
// where the player was when it finished, as the Recorder's WhereNow says.
// Start, stop, reload and pausing each run whole under the recorder lock, so
// no caller ever sees a half-swapped back end. Only the state loop asks for
// status(); it publishes what it finds for the tray and windows, which read
// it without the recorder lock. Lock order: the recorder lock before the
// ring's and the published lock; the watcher thread takes only the ring's and,
// through the WhereNow, whatever lock that reads under (the session log's),
// one at a time, so joining it under the recorder lock cannot deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

#include "base/error.h"
#include "base/thread_annotations.h"
#include "capture/capture_method.h"
#include "config/config.h"
#include "context/app.h"
#include "platform/folders.h"
#include "recording/segment.h"

namespace zentrel {

class Recorder;
class SessionLog;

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

// A running encoder that has delivered no segment for this long, and whose
// files have not changed for as long, is treated as failed: a frozen encoder
// would otherwise leave the buffer silently old.
inline constexpr std::chrono::seconds kStalledAfter{5};

// What the state loop last found, for readers that must not wait.
struct Published {
  CaptureStatus status = CaptureStatus::kIdle;
  std::string method;
  std::uint64_t buffered_seconds = 0;
};

// The name of this process's run `number`'s folder:
// "run-{platform::own_process_tag()}-{number:06}".
std::string run_folder_name(std::uint64_t number);
// The owner's process tag a run folder's name carries; none for a name of
// another form (an earlier version's "run-NNNNNN", which no live copy owns).
std::optional<std::string> run_folder_owner(std::string_view name);

// The ring length a configuration asks for: the buffer length, and never
// less than the long clip.
std::uint32_t ring_limit_seconds(const Config& config);

// Where `log` says the player is: the place while joining or in it, its job
// id and server address only while in it; none otherwise. The source holds
// a share of `log`, which must not be null.
WhereNow where_from(std::shared_ptr<const SessionLog> log);

}  // namespace recorder

class Recorder {
 public:
  // Creates the segment folder ("zentrel/segments" in the runtime folder
  // when segment_place chooses it, else in the temporary folder; the choice
  // is logged) and the configured back end, which finds the game through `app` (which
  // outlives the Recorder). Segments are stamped with `where`'s answer as
  // they finish (none: they carry no place). Error context "creating
  // segment dir {path}".
  static Result<std::shared_ptr<Recorder>> create(const App& app, const Config& config,
                                                  std::shared_ptr<SegmentRing> ring,
                                                  WhereNow where = {});
  // The same with the segment folder given, and the back ends' maker (tests:
  // a fake back end; none: capture::make over `app`).
  static Result<std::shared_ptr<Recorder>> create_in(
      const App& app, std::filesystem::path segment_dir, const Config& config,
      std::shared_ptr<SegmentRing> ring, capture::Factory make_method = {}, WhereNow where = {});
  ~Recorder();

  // Recreates the segment folder when it is gone (with the private checks;
  // a planted link or foreign folder is refused), starts the back end on a
  // new run folder and a watcher. When the new run's format differs from
  // the held segments', the ring and the older run folders are emptied
  // first; otherwise the ring goes on. Does nothing when already recording,
  // nor while the back end is not ready (its game window has yet to settle
  // at its session's size; a later start looks again);
  // refuses while paused. Returns the back end's error unchanged.
  Result<void> start() EXCLUDES(mu_);
  // Stops the back end and the watcher; the ring keeps its segments and
  // only the run's unfinished files go. Always safe to call.
  void stop() EXCLUDES(mu_);
  // Stops, then empties the ring and the segment folder (quitting).
  void discard() EXCLUDES(mu_);
  // Reads the App's config.toml afresh: sets the ring's length, and rebuilds the back
  // end (leaving recording stopped) only when its options changed. Returns
  // whether it rebuilt. On a read error the recorder is untouched.
  Result<bool> reload_method() EXCLUDES(mu_);
  // Stops recording and flags it paused while the scope lives.
  static PauseScope pause_scope(const std::shared_ptr<Recorder>& recorder);

  // For the state loop alone: kIdle when not recording, else the back end's
  // health; kFailed also when the back end runs but neither a segment has
  // arrived nor the encoder's files have changed for kStalledAfter. A gap
  // of that length between two calls (our process was stopped) restarts
  // the stall clock instead. Publishes what it finds.
  CaptureStatus status() EXCLUDES(mu_, published_mu_);
  // What status() (or a start or stop since) last found; never waits for
  // a start or stop.
  recorder::Published published() const EXCLUDES(published_mu_);
  bool paused() const { return paused_.load(); }
  std::string method_name() const EXCLUDES(published_mu_) { return published().method; }
  const std::filesystem::path& segment_dir() const { return segment_dir_; }
  const std::shared_ptr<SegmentRing>& ring() const { return ring_; }

 private:
  friend class PauseScope;
  using DirOpener = std::function<Result<platform::PrivateDir>()>;
  Recorder(const App& app, std::filesystem::path segment_dir, DirOpener open_dir,
           std::shared_ptr<SegmentRing> ring, capture::Factory make_method, WhereNow where,
           std::unique_ptr<CaptureMethod> method);
  static Result<std::shared_ptr<Recorder>> create_with(
      const App& app, std::filesystem::path segment_dir, DirOpener open_dir, const Config& config,
      std::shared_ptr<SegmentRing> ring, capture::Factory make_method, WhereNow where);
  // Stops back end and watcher and removes the run's unfinished files;
  // `during` names the occasion in a watcher fault's log line.
  void stop_locked(const char* during) REQUIRES(mu_);
  // Joins the watcher; `during` names the occasion.
  static void join_watcher(std::optional<recorder::Watcher> watcher, const char* during);
  // Empties the ring and the segment folder, run folders included, except
  // the run folder named `keep`.
  void empty_buffer(std::string_view keep = {});
  // Whether the encoder of the current run changed a file lately.
  bool encoder_wrote_lately() REQUIRES(mu_);
  void publish(CaptureStatus status) EXCLUDES(published_mu_);

  // Constant after construction.
  const App& app_;
  const std::filesystem::path segment_dir_;
  // Opens (and recreates) the segment folder with the private checks.
  const DirOpener open_dir_;
  const std::shared_ptr<SegmentRing> ring_;
  // Makes the back end again when its settings change.
  const capture::Factory make_method_;
  // Stamps each run's segments; copied into every watcher.
  const WhereNow where_;

  // Written under mu_; read without it by paused().
  std::atomic<bool> paused_{false};

  Mutex mu_;                                               // before the ring's lock, never after it
  std::unique_ptr<CaptureMethod> method_ GUARDED_BY(mu_);  // never null
  std::optional<recorder::Watcher> watcher_ GUARDED_BY(mu_);
  std::uint64_t runs_ GUARDED_BY(mu_) = 0;
  std::filesystem::path run_dir_ GUARDED_BY(mu_);  // the latest run's folder
  // The format of the segments in the ring; nullopt: none to go on from.
  std::optional<StreamFormat> ring_format_ GUARDED_BY(mu_);
  // When status() last ran (steady-clock nanoseconds).
  std::int64_t last_status_ns_ GUARDED_BY(mu_) = 0;

  mutable Mutex published_mu_;  // held only to copy
  recorder::Published published_ GUARDED_BY(published_mu_);
};

}  // namespace zentrel
