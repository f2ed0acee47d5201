// The Controller: the coordinator between recording, clipping and the user.
//
// Two threads share one Controller. The state loop decides once a second
// whether the Recorder must run (permission, game client, player in a place)
// and restarts a crashed pipeline (backing off while it keeps dying before
// its first segment); the action loop serves the user's Actions,
// doing the time-critical part of a clip itself (debounce, free space,
// snapshot, hard-linked staging) before handing a ClipRequest to the
// clip-assembly worker without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "base/disk_space.h"
#include "base/mutex.h"

#include "app/action.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "clips/clipper.h"
#include "clips/postprocess.h"
#include "context/app.h"
#include "recording/segment.h"

namespace zentrel {

class Notifier;
class Recorder;
struct Config;
struct Notif;
class SessionLog;

namespace controller {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kActivePause{1};
inline constexpr std::chrono::seconds kIdlePause{5};
// Passes without a game client after which the state loop slows down.
inline constexpr uint32_t kIdlePassesBeforeSlowing = 11;
inline constexpr std::chrono::seconds kStartRetryDelay{10};
// The longest pause before restarting a pipeline that keeps dying at once.
inline constexpr std::chrono::seconds kMaxRestartDelay{60};
inline constexpr std::chrono::seconds kClipDebounce{1};
inline constexpr uint64_t kMinFreeBytes = 1'073'741'824;

// The pause before the restart that follows the `deaths`-th death of a
// failure streak: none after the first, then 1, 2, 4 … s, at most
// kMaxRestartDelay.
std::chrono::seconds restart_delay(uint32_t deaths);

// Flushes the log and standard streams, then _Exit(code).
[[noreturn]] void exit_now(int code);

// Removes what an earlier run left in {temp}/zentrel/clip-staging (a clip
// in flight or queued when it ended), once that folder passed the private
// checks; the folder itself stays. Returns how many entries went (0 when
// the folder does not exist). Entries of another running copy stay. Call
// only while no clip is being staged or joined: when quitting.
Result<size_t> clear_staging(const platform::TempFolder& temp);

// What an earlier run left in {temp}/zentrel/clip-staging, once that folder
// passed the private checks: the clips it asked for and did not finish (it
// was killed, or the machine went down, mid-clip), as the requests recorded
// in their staging folders (request_file), oldest first, each folder left
// for the clip worker to join and remove. Every other entry is removed: a
// folder whose request does not read back whole with a WARN naming why.
// Entries of another running copy are left alone. Call only at start-up,
// before the clip worker runs.
struct StagingLeft {
  std::vector<ClipRequest> unfinished;
  size_t removed = 0;
};
Result<StagingLeft> recover_staging(const platform::TempFolder& temp);

// What Quit leaves behind once exports and recording stopped: no staging
// folder in `temp`, no empty segment folder `segment_dir` and no pid file
// of ours. Failures are logged at WARN.
void tidy_up_for_exit(const platform::TempFolder& temp, const std::filesystem::path& segment_dir);

// What the Controller asks of the file system and the process, besides its
// App. The defaults are the real ones; tests replace single members.
struct Hooks {
  // Bytes available to us in the file system holding `folder`; nullopt
  // when the query fails.
  std::function<std::optional<uint64_t>(const std::filesystem::path& folder)> available_bytes =
      zentrel::available_bytes;
  // Ends the process with `code` at once, without unwinding or stopping
  // other threads. Never returns in production.
  std::function<void(int code)> exit_process = exit_now;
  // On Quit, before recording stops: ends a running 9:16 export (kept for
  // the next start). None: there is no export queue.
  std::function<void()> stop_exports;
  // On Quit, before recording stops: abandons a clip being joined and
  // removes what its join wrote. None: there is no clip worker.
  std::function<void()> stop_joins;
  // On Quit, after recording stopped, just before exit_process.
  std::function<void(const platform::TempFolder& temp, const std::filesystem::path& segment_dir)>
      tidy_up = tidy_up_for_exit;
};

// A fresh staging folder path (not created):
// "{temp}/zentrel/clip-staging/{pid}-{nanos}", nanos the wall clock in
// nanoseconds since the epoch (0 before it). The folders above it are made
// and checked as private (owned by us, 0700, not links); fails with
// "creating staging dir {path}" when they are refused.
Result<std::filesystem::path> new_staging_folder(const platform::TempFolder& temp);

// "{index:06}-{name}" with the source's file name (invalid bytes replaced),
// or "seg{index}.ts" for a path without a file name.
std::string staged_name(size_t index, const std::filesystem::path& source);

// Creates `folder` (with parents; itself owner-only and never a link) and
// hard-links every snapshot segment into it under its staged name, in order. The staged segments
// keep their durations. With `vanished`, a snapshot segment whose file is gone is appended there
// and skipped; without it, that too is an error. Errors: "creating staging dir {path}" or
// "hard-linking {src} → {dst}"; the folder may then hold some links and is the caller's to
// remove. Copies only a segment on another file system (kept in memory while the staging
// folder is on disk), where no link can be made.
Result<std::vector<Segment>> stage_segments(const std::vector<Segment>& snapshot,
                                            const std::filesystem::path& folder,
                                            std::vector<Segment>* vanished = nullptr);

}  // namespace controller

// Created once at start-up, shared (std::shared_ptr) by its two threads.
// tick() belongs to the state-loop thread and the do_* and handle() calls to
// the action-loop thread; each may run beside the other. Never destroyed in
// production.
class Controller {
 public:
  // What the state loop remembers between passes; private to its thread.
  struct LoopState {
    bool last_access = false;
    bool last_running = false;
    std::optional<controller::Clock::time_point> start_failed_at;
    uint32_t idle_passes = 0;  // saturates
    // Whether the user was told recording began since the game came, the
    // player entered a place or the pipeline crashed: later runs (a moved
    // or re-created window, the end of a pause) go without a banner.
    bool announced = false;
    // Deaths of the pipeline since a run last delivered a segment (one
    // failure streak): only the first is announced and restarted at once,
    // each later one waits restart_delay() before the restart.
    uint32_t deaths_in_streak = 0;
    std::optional<controller::Clock::time_point> restart_after;
    // The newest buffered segment when the current run started: a run that
    // dies with it still the newest never got going.
    std::filesystem::path newest_at_start;
    // The configuration the ring's length follows; a new one (the file
    // changed) resizes the running ring.
    std::shared_ptr<const Config> config;
  };

  // `app` outlives the Controller; its clock drives the debounce, the start
  // retry delay and the restart back-off.
  Controller(App& app, Sender<ClipRequest> clip_tx, std::shared_ptr<Recorder> recorder,
             std::shared_ptr<Notifier> notifier, std::shared_ptr<SessionLog> session_log,
             controller::Hooks hooks = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the state-loop thread, then the action-loop thread; neither is
  // joined. Ends the process with "failed to spawn thread" if one cannot
  // start.
  static void spawn(std::shared_ptr<Controller> controller, Receiver<Action> actions);

  // begin_state_loop(), then tick() and its pause, forever.
  [[noreturn]] void state_loop();
  // Reads the permission into a fresh LoopState; sends PermissionNeeded when
  // it is missing.
  LoopState begin_state_loop();
  // One pass of the state loop; returns the pause before the next one.
  std::chrono::seconds tick(LoopState& state);

  // Serves actions until every sender is gone (or Quit, where the process
  // ends).
  void action_loop(Receiver<Action> actions);
  // Carries out one action; false after Quit.
  bool handle(const Action& action);

  // `request_id`: the waiting "zentrel --clip" the outcome answers (0: none).
  void do_clip(uint32_t seconds, uint64_t request_id = 0) EXCLUDES(clip_mu_);
  void do_open_folder();
  void apply_config_change();

 private:
  struct Staged;

  // State loop.
  void apply_transitions(LoopState& state, bool access, bool running);
  void game_lost(LoopState& state);
  void launched_without_access(LoopState& state);
  void check_health(LoopState& state, bool want);
  void pipeline_died(LoopState& state);
  std::filesystem::path newest_segment() const;
  void follow_buffer_length(LoopState& state);
  bool in_start_backoff(const LoopState& state);

  // Clip steps; each false (or empty) result has already been reported.
  bool pass_debounce() EXCLUDES(clip_mu_);
  bool enough_free_space();
  std::optional<Staged> stage(const std::vector<Segment>& snapshot);
  void offer(ClipRequest request, const std::filesystem::path& staging_folder);
  // Records a failed outcome (with `reason`) for the request being answered
  // and sends `notif`.
  void reject(Notif notif, std::string reason);
  void reject_clip(std::string reason);

  // Constant after construction.
  App& app_;
  const std::shared_ptr<Recorder> recorder_;
  const std::shared_ptr<Notifier> notifier_;
  const std::shared_ptr<SessionLog> session_log_;
  const controller::Hooks hooks_;

  // Used by the action loop only; the channel locks internally.
  Sender<ClipRequest> clip_tx_;

  Mutex clip_mu_;
  std::optional<controller::Clock::time_point> last_clip_at_ GUARDED_BY(clip_mu_);

  // The request do_clip is answering, for its refusals; written and read by
  // do_clip's caller alone (the action loop).
  uint64_t answering_request_ = 0;
};

}  // namespace zentrel
