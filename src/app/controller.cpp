#include "app/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/single_instance.h"
#include "base/duration_text.h"
#include "base/fd.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/wall_clock.h"
#include "clips/request_file.h"
#include "config/config.h"
#include "config/permissions.h"
#include "game/session_log.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "notifications/queue.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/screen_access.h"
#include "recording/recorder.h"

namespace zentrel {
namespace fs = std::filesystem;
using controller::Clock;

namespace controller {

// Returning early for 0 and 1 keeps the unsigned subtraction from wrapping. Two deaths give 1 s,
// three give 2 s, seven give 32 s; from the eighth on the cap of 60 s applies, which also keeps
// the shift small however long the streak gets.
std::chrono::seconds restart_delay(uint32_t deaths) {
  if (deaths <= 1) return std::chrono::seconds{0};
  const uint32_t doublings = deaths - 2;
  if (doublings >= 6) return kMaxRestartDelay;
  return std::min(kMaxRestartDelay, std::chrono::seconds{1LL << doublings});
}

void exit_now(int code) {
  // Other threads keep running: unwinding or static destructors would pull
  // shared objects from under them, so only buffered output is saved.
  if (auto logger = spdlog::default_logger()) logger->flush();
  // A null argument flushes all open output streams. This has to come first because _Exit runs no
  // exit handlers and is not bound to flush anything.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Best effort: a step that fails does not hold back the next. Clearing comes before the rmdir of
// the staging folder, which would otherwise be refused because of its contents.
void tidy_up_for_exit(const platform::TempFolder& temp, const fs::path& segment_dir) {
  if (auto cleared = clear_staging(temp); !cleared)
    spdlog::warn("quit: clearing clip staging failed: {}", cleared.error().chain());
  // Only empty folders go: rmdir refuses anything else.
  if (auto staging = temp.path_of("clip-staging")) (void)::rmdir(staging->c_str());
  (void)::rmdir(segment_dir.c_str());
  single_instance::remove_own_pid_file(temp);
}

Result<fs::path> new_staging_folder(const platform::TempFolder& temp) {
  const std::string name = fmt::format("{}-{}", ::getpid(), wall_clock_ns());
  // The folders above it pass the private checks first: another user of a
  // shared temporary folder must not have planted them.
  auto staging = temp.open("clip-staging");
  if (!staging) {
    auto path = temp.path_of("clip-staging");
    // This path only serves the error message; "?" stands in when even the path cannot be formed.
    const fs::path where = (path ? *path : fs::path("?")) / name;
    return fail(
        std::move(staging.error()).context(fmt::format("creating staging dir {}", where.string())));
  }
  return staging->path() / name;
}

// The index prefix keeps equal file names from different folders apart and lets the names sort in
// playing order: index 3 of "a.ts" becomes "000003-a.ts". A name of "." or ".." is replaced too,
// as it would not name a file.
std::string staged_name(size_t index, const fs::path& source) {
  const fs::path name = source.filename();
  if (name.empty() || name == "." || name == "..") return fmt::format("seg{}.ts", index);
  return fmt::format("{:06}-{}", index, utf8::lossy(name.native()));
}

namespace {

// Copies `source` into a new file `name` in the folder `dir_fd` (never
// through a link, never over a file): the staging of segments kept in
// memory, which cannot be linked into the temporary folder on disk. 0 or an
// errno value; a partial copy is the caller's to remove with the folder.
int copy_into(const fs::path& source, int dir_fd, const std::string& name) {
  const OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno;
  const OwnedFd out(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return errno;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno != EINTR) return errno;
      if (written > 0) done += written;
    }
  }
}

}  // namespace

Result<std::vector<Segment>> stage_segments(const std::vector<Segment>& snapshot,
                                            const fs::path& folder,
                                            std::vector<Segment>* vanished) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(errno_error("creating staging dir", folder, ec));
  // Owner-only, never through a link; the links go in relative to it.
  auto dir = platform::open_private_dir(folder.parent_path(), {folder.filename().native()});
  if (!dir)
    return fail(
        std::move(dir.error()).context(fmt::format("creating staging dir {}", folder.string())));
  std::vector<Segment> staged;
  staged.reserve(snapshot.size());
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const Segment& source = snapshot[i];
    const std::string name = staged_name(i, source.path);
    fs::path target = folder / name;
    int err = ::linkat(AT_FDCWD, source.path.c_str(), dir->fd(), name.c_str(), 0) == 0 ? 0 : errno;
    if (err == EXDEV) err = copy_into(source.path, dir->fd(), name);
    if (err != 0) {
      struct stat st;
      // ENOENT also names a staging folder removed under us: only a source
      // that is itself gone is skipped.
      if (vanished && err == ENOENT && ::lstat(source.path.c_str(), &st) != 0 && errno == ENOENT) {
        vanished->push_back(source);
        continue;
      }
      return fail(os_error(err).context(
          fmt::format("hard-linking {} → {}", source.path.string(), target.string())));
    }
    Segment link = source;
    link.path = std::move(target);
    staged.push_back(std::move(link));
  }
  return staged;
}

}  // namespace controller

namespace {

// Merges the lambdas into one callable for std::visit. An alternative that no lambda accepts is a
// compile error, so a new kind of Action cannot go unhandled in handle.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

LocalTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  // If the local time cannot be worked out, the instant is still right and is shown with an offset
  // of zero, that is, as UTC. Otherwise tm_gmtoff gives the seconds east of UTC, 3600 for UTC+1.
  if (!::localtime_r(&seconds, &local)) return LocalTime{now, std::chrono::seconds{0}};
  return LocalTime{now, std::chrono::seconds{local.tm_gmtoff}};
}

// The error is dropped: callers are already reporting a rejected clip, and clear_staging can pick
// up what remains.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

// A staged clip: its private folder and the links inside, oldest first, and
// the snapshot segments left out because their files were gone.
struct Controller::Staged {
  fs::path folder;
  std::vector<Segment> segments;
  std::vector<Segment> vanished;
};

namespace {

// The snapshot's segments but those whose files were gone.
std::vector<Segment> without_vanished(std::vector<Segment> snapshot,
                                      const std::vector<Segment>& vanished) {
  std::erase_if(snapshot, [&](const Segment& s) {
    return std::find(vanished.begin(), vanished.end(), s) != vanished.end();
  });
  return snapshot;
}

}  // namespace

Controller::Controller(App& app, Sender<ClipRequest> clip_tx, std::shared_ptr<Recorder> recorder,
                       std::shared_ptr<Notifier> notifier, std::shared_ptr<SessionLog> session_log,
                       controller::Hooks hooks)
    : app_(app),
      recorder_(std::move(recorder)),
      notifier_(std::move(notifier)),
      session_log_(std::move(session_log)),
      hooks_(std::move(hooks)),
      clip_tx_(std::move(clip_tx)) {}

void Controller::spawn(std::shared_ptr<Controller> controller, Receiver<Action> actions) {
  // This lambda copies the pointer and the next one moves it, so the order matters: moving first
  // would leave this thread with a null controller. Both threads then own a share.
  spawn_detached([controller] { controller->state_loop(); });
  spawn_detached([controller = std::move(controller), actions = std::move(actions)]() mutable {
    controller->action_loop(std::move(actions));
  });
}

// ---- State loop ----------------------------------------------------------

void Controller::state_loop() {
  LoopState state = begin_state_loop();
  for (;;) std::this_thread::sleep_for(tick(state));
}

Controller::LoopState Controller::begin_state_loop() {
  LoopState state;
  state.last_access = app_.desktop.screen_access.get()->available();
  if (!state.last_access) notifier_->send(Notif{Notif::PermissionNeeded{}});
  return state;
}

std::chrono::seconds Controller::tick(LoopState& state) {
  const bool access = app_.desktop.screen_access.get()->available();
  const bool running = app_.game.wants_recording();
  const SessionLog::State session = session_log_->state();
  const bool in_game = session.phase == SessionPhase::InGame;
  const bool blocked = session.logs_unreadable || session_log::log_access_blocked(app_.client_logs);
  // While no client log can say what the player does, its presence alone
  // decides.
  const bool want = access && running && (blocked || in_game);

  apply_transitions(state, access, running);
  check_health(state, want);
  follow_buffer_length(state);

  if (state.last_running)
    state.idle_passes = 0;
  else if (state.idle_passes < UINT32_MAX)
    ++state.idle_passes;
  return state.idle_passes >= controller::kIdlePassesBeforeSlowing ? controller::kIdlePause
                                                                   : controller::kActivePause;
}

void Controller::apply_transitions(LoopState& state, bool access, bool running) {
  const bool running_changed = running != state.last_running;
  if (access != state.last_access) {
    if (access) {
      const auto config = app_.config.cached();
      notifier_->send(Notif{Notif::PermissionGranted{
          running, key_combo_text(config->short_clip_hotkey), config->short_clip_seconds,
          app_.clip_keys.taken(ClipKeys::Clip::kShort, config->short_clip_hotkey)}});
      state.start_failed_at.reset();
      state.last_access = true;
      if (running_changed && !running) game_lost(state);
    } else {
      recorder_->stop();
      state.announced = false;
      notifier_->send(Notif{Notif::PermissionNeeded{}});
      state.last_access = false;
      if (running_changed) running ? launched_without_access(state) : game_lost(state);
    }
  } else if (running_changed) {
    if (running) {
      state.start_failed_at.reset();
      if (!access) launched_without_access(state);
    } else {
      game_lost(state);
    }
  }
  if (running_changed) state.last_running = running;
}

void Controller::game_lost(LoopState& state) {
  state.announced = false;
  // The next game starts with a clean slate.
  state.deaths_in_streak = 0;
  state.restart_after.reset();
  const auto buffered = recorder_->ring()->with_segments(total_duration);
  // Fractions of a second are cut off, so 29.9 s is reported as 29. The clamp below keeps a
  // negative total from turning into a huge unsigned number.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(buffered).count();
  recorder_->stop();
  notifier_->send(
      Notif{Notif::RobloxLost{static_cast<uint64_t>(std::max<int64_t>(0, whole_seconds))}});
}

void Controller::follow_buffer_length(LoopState& state) {
  std::shared_ptr<const Config> config = app_.config.cached();
  // Pointers are compared, not settings, so another Config object resizes the ring even if its
  // buffer length is the same. Keeping the old one in state also means a new object cannot reuse
  // its address and be missed.
  if (!config || config == state.config) return;
  // The first sighting is what the ring was made with.
  if (state.config) recorder_->ring()->set_limit(recorder::ring_limit_seconds(*config));
  state.config = std::move(config);
}

void Controller::launched_without_access(LoopState& state) {
  spdlog::info("Roblox launched but Screen Recording is not granted; idle");
  state.start_failed_at.reset();
  // Only asks; the next pass reads the answer.
  (void)permissions::ensure_or_prompt(*app_.desktop.screen_access.get());
}

// After a failure at 100 s this holds until just before 110 s; at 110 s a start may be tried. No
// recorded failure means no delay.
bool Controller::in_start_backoff(const LoopState& state) {
  return state.start_failed_at &&
         app_.clock->steady_now() - *state.start_failed_at < controller::kStartRetryDelay;
}

void Controller::check_health(LoopState& state, bool want) {
  // The portal's answer came (the user chose in its dialog): start now, not
  // at the next retry.
  const bool in_backoff = in_start_backoff(state) && !app_.portal.answer_ready();
  const bool paused = recorder_->paused();
  const CaptureStatus status = recorder_->status();
  switch (status) {
    case CaptureStatus::kFailed:
      pipeline_died(state);
      return;
    case CaptureStatus::kEnded:
      // The game closed its window (ending, or between places): the
      // buffer stays clippable; a window that comes back is recorded anew.
      spdlog::info("recorder: the game window closed — recording ends");
      recorder_->stop();
      return;
    case CaptureStatus::kRestart:
      // The window moved: the same stream goes on from its new place.
      recorder_->stop();
      if (!want || paused) return;
      break;
    case CaptureStatus::kRunning:
      if (!want) {
        recorder_->stop();
        state.announced = false;
      }
      return;
    case CaptureStatus::kIdle:
      if (!want || in_backoff || paused) return;
      if (state.restart_after && app_.clock->steady_now() < *state.restart_after) return;
      break;
  }
  if (auto started = recorder_->start(); !started) {
    spdlog::warn("recorder failed to start: {} (will retry in {}s)", started.error().chain(),
                 controller::kStartRetryDelay.count());
    state.start_failed_at = app_.clock->steady_now();
    return;
  }
  state.newest_at_start = newest_segment();
  state.restart_after.reset();
  if (!state.announced) {
    const auto config = app_.config.cached();
    notifier_->send(Notif{Notif::RobloxDetected{
        config->buffer_seconds, key_combo_text(config->short_clip_hotkey),
        app_.clip_keys.taken(ClipKeys::Clip::kShort, config->short_clip_hotkey)}});
    state.announced = true;
  }
  state.start_failed_at.reset();
}

void Controller::pipeline_died(LoopState& state) {
  // A changed newest segment means the run delivered something. An empty ring gives an empty path
  // both times and so counts as never having got going.
  const bool got_going = newest_segment() != state.newest_at_start;
  recorder_->stop();
  // From here restart_after alone sets the wait; an older start failure must not add to it.
  state.start_failed_at.reset();
  if (got_going || state.deaths_in_streak == 0) {
    // A new streak: told once, restarted on the next pass.
    spdlog::warn("recorder crashed — tearing down");
    state.deaths_in_streak = 1;
    state.restart_after.reset();
    state.announced = false;
    notifier_->send(Notif{Notif::RecorderCrashed{}});
    return;
  }
  // The second death in a row waits 1 s, the third 2 s, the fourth 4 s. announced is not touched,
  // so after the first recovery banner the repeated restarts stay quiet. A death after a fresh
  // segment takes the branch above and begins again at 1.
  if (state.deaths_in_streak < UINT32_MAX) ++state.deaths_in_streak;
  const auto delay = controller::restart_delay(state.deaths_in_streak);
  state.restart_after = app_.clock->steady_now() + delay;
  spdlog::warn("recorder crashed again before its first segment ({} in a row) — restarting in {}s",
               state.deaths_in_streak, delay.count());
}

std::filesystem::path Controller::newest_segment() const {
  // The path is copied out inside the callback, so no reference into the ring outlives the call.
  return recorder_->ring()->with_segments([](const std::deque<Segment>& segments) {
    return segments.empty() ? fs::path{} : segments.back().path;
  });
}

// ---- Action loop ---------------------------------------------------------

void Controller::action_loop(Receiver<Action> actions) {
  // Actions are served one at a time on this thread, so a slow handler delays the ones behind it.
  while (auto action = actions.recv()) {
    if (!handle(*action)) return;
  }
}

bool Controller::handle(const Action& action) {
  return std::visit(Overloaded{
                        [&](const Action::Clip& clip) {
                          spdlog::info("controller: action Clip({}s)", clip.seconds);
                          do_clip(clip.seconds, clip.request_id);
                          return true;
                        },
                        [&](const Action::OpenFolder&) {
                          spdlog::info("controller: action OpenFolder");
                          do_open_folder();
                          return true;
                        },
                        [&](const Action::OpenSettings&) {
                          spdlog::info("controller: action OpenSettings");
                          app_.requests.request_settings();
                          return true;
                        },
                        [&](const Action::ConfigChanged&) {
                          spdlog::info("controller: action ConfigChanged — reloading config");
                          apply_config_change();
                          return true;
                        },
                        [&](const Action::Quit&) {
                          spdlog::info("controller: action Quit");
                          // Stopping an export may take a moment; recording
                          // stops after it.
                          if (hooks_.stop_exports) hooks_.stop_exports();
                          if (hooks_.stop_joins) hooks_.stop_joins();
                          // Never closed: the process ends below. A start the
                          // state loop has under way is refused from here on.
                          auto held_off = Recorder::pause_scope(recorder_);
                          recorder_->discard();
                          hooks_.tidy_up(app_.temp, recorder_->segment_dir());
                          hooks_.exit_process(0);
                          return false;
                        },
                    },
                    action.kind);
}

void Controller::apply_config_change() {
  // A rebuilt back end leaves recording stopped (the buffer kept); the next
  // state-loop pass starts it again with the new one.
  if (auto reloaded = recorder_->reload_method(); !reloaded)
    spdlog::warn("recorder.reload_method failed: {}", reloaded.error().chain());
}

void Controller::do_open_folder() {
  const fs::path folder = app_.output_folder.effective();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    spdlog::warn("open_folder: could not pre-create {} (continuing anyway): {}", folder.string(),
                 os_error_text(ec.value()));
  spdlog::info("open_folder: opening {}", folder.string());
  // Reaped on a waiter: a launcher that keeps the file manager in the
  // foreground must not hold up the actions queued behind this one.
  auto started =
      app_.desktop.opener.get()->open(folder.string(), [folder](Result<ExitStatus> status) {
        if (!status) {
          spdlog::warn("open_folder: failed to start xdg-open for {}: {}", folder.string(),
                       status.error().chain());
        } else if (!status->success()) {
          spdlog::warn("open_folder: xdg-open exited with {} for path {}", status->describe(),
                       folder.string());
        } else {
          spdlog::info("open_folder: file manager opened {}", folder.string());
        }
      });
  if (!started)
    spdlog::warn("open_folder: failed to start xdg-open for {}: {}", folder.string(),
                 started.error().chain());
}

// ---- Clips ---------------------------------------------------------------

void Controller::do_clip(uint32_t seconds, uint64_t request_id) {
  spdlog::info("clip requested: last {}s", seconds);
  answering_request_ = request_id;
  if (!pass_debounce() || !enough_free_space()) return;

  Snapshot snapshot = recorder_->ring()->snapshot_for_clip(seconds);
  if (snapshot.segments.empty()) {
    reject(Notif{Notif::BufferEmpty{}}, "nothing recorded yet");
    return;
  }
  // The ring may delete any of these files from now on: link them first.
  std::optional<Staged> staged = stage(snapshot.segments);
  if (!staged) return;
  if (snapshot.stopped_at_pause)
    spdlog::info("clip: cut short at a {} pause in recording; {} segments kept",
                 duration_text(*snapshot.stopped_at_pause), snapshot.segments.size());
  std::vector<Segment> footage = without_vanished(std::move(snapshot.segments), staged->vanished);

  // The footage names the clip: after a leave or the game's end it still
  // shows the place it was recorded in.
  std::optional<Whereabouts> where = newest_whereabouts(footage);
  ClipRequest request{.place_id = where ? std::optional(where->place_id) : std::nullopt,
                      .job_id = where ? std::move(where->job_id) : std::string(),
                      .server_address = where ? std::move(where->server_address) : std::string(),
                      .segments = std::move(staged->segments),
                      .footage = std::move(footage),
                      .requested_at = local_now(),
                      .seconds = seconds,
                      .request_id = request_id,
                      .stopped_at_pause = snapshot.stopped_at_pause,
                      .vanished = static_cast<uint32_t>(staged->vanished.size())};
  // Should the process end before the clip is saved, the next start saves it.
  if (auto recorded = request_file::record(request, staged->folder); !recorded)
    spdlog::warn("clip: {} (the clip is lost if Zentrel ends before saving it)",
                 recorded.error().chain());
  offer(std::move(request), staged->folder);
}

bool Controller::pass_debounce() {
  MutexLock lock(clip_mu_);
  const auto now = app_.clock->steady_now();
  if (last_clip_at_) {
    const auto elapsed = now - *last_clip_at_;
    // A refused request leaves last_clip_at_ alone, so repeated presses do not extend the wait:
    // with presses at 0, 0.6 and 1.1 s the second is refused and the third passes. reject_clip
    // runs with clip_mu_ held and must not come to need that lock.
    if (elapsed < controller::kClipDebounce) {
      spdlog::info("clip request ignored: {} since previous (debounce {})", duration_text(elapsed),
                   duration_text(controller::kClipDebounce));
      reject_clip("Slow down — wait a second between clips");
      return false;
    }
  }
  // Counts from here on, even if the request is rejected further down.
  last_clip_at_ = now;
  return true;
}

bool Controller::enough_free_space() {
  const fs::path folder = app_.output_folder.effective();
  // A folder that cannot be queried (not created yet) is not checked.
  const std::optional<uint64_t> available = hooks_.available_bytes(folder);
  // Exactly 1 GiB free is enough; one byte less is refused.
  if (!available || *available >= controller::kMinFreeBytes) return true;
  spdlog::warn("clip rejected: only {:.1f} MiB free in {}",
               static_cast<double>(*available) / 1'048'576.0, folder.string());
  reject_clip("Disk almost full — free up some space");
  return false;
}

std::optional<Controller::Staged> Controller::stage(const std::vector<Segment>& snapshot) {
  Result<fs::path> folder = controller::new_staging_folder(app_.temp);
  std::vector<Segment> vanished;
  Result<std::vector<Segment>> segments =
      folder ? controller::stage_segments(snapshot, *folder, &vanished)
             : Result<std::vector<Segment>>(std::unexpected(folder.error()));
  if (!vanished.empty()) {
    // Gone from the disk (a cleaner, the user): no later clip reaches back to them.
    std::vector<fs::path> gone;
    for (const Segment& s : vanished) gone.push_back(s.path);
    (void)recorder_->ring()->forget(gone);
  }
  if (segments && segments->empty()) {
    spdlog::warn("clip: every segment file of the footage is gone");
    remove_folder(*folder);
    reject_clip("the buffered footage is gone: its files were deleted");
    return std::nullopt;
  }
  if (segments) {
    if (!vanished.empty())
      spdlog::info("clip: {} of {} segment files were gone; saving the rest", vanished.size(),
                   snapshot.size());
    return Staged{std::move(*folder), std::move(*segments), std::move(vanished)};
  }

  spdlog::warn("clip: staging segments failed: {}", segments.error().chain());
  if (folder) remove_folder(*folder);
  reject_clip(notify::failure_text(segments.error().context("could not stage clip")));
  return std::nullopt;
}

void Controller::offer(ClipRequest request, const fs::path& staging_folder) {
  // try_send does not wait, so a busy worker cannot stall the action loop. Once the request is
  // accepted the folder must be left alone, because the request's segments point into it; after a
  // refusal nobody else will remove it.
  const std::optional<SendError> refused = clip_tx_.try_send(std::move(request));
  if (!refused) return;  // the worker reports the outcome
  if (*refused == SendError::kFull) {
    spdlog::warn("clip request rejected: clipper still processing previous clip");
    reject_clip("Still finishing the previous clip — try again in a moment");
  } else {
    spdlog::warn("clipper channel closed");
    reject_clip("clipper unavailable — try relaunching");
  }
  remove_folder(staging_folder);
}

void Controller::reject(Notif notif, std::string reason) {
  app_.clip_outcome.record(ClipOutcome::Kind::kFailed, app_.clock->wall_ms(), std::move(reason),
                           answering_request_);
  notifier_->send(std::move(notif));
}

void Controller::reject_clip(std::string reason) {
  std::string told = reason;
  reject(Notif{Notif::ClipFailed{std::move(reason)}}, std::move(told));
}

}  // namespace zentrel
