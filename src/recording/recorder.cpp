#include "recording/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/disk_space.h"
#include "base/threads.h"
#include "game/session_log.h"
#include "platform/folders.h"
#include "recording/segment_place.h"
#include "recording/segment_watcher.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

std::int64_t steady_now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

recorder::Watcher spawn_watcher(const fs::path& folder, std::shared_ptr<SegmentRing> ring,
                                WhereNow where) {
  recorder::Watcher w{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::optional<std::string>>(),
                      std::make_shared<std::atomic<std::int64_t>>(steady_now_ns()),
                      {}};
  w.thread = spawn_thread([folder, ring = std::move(ring), stop = w.stop, fault = w.fault,
                           arrival = w.last_arrival, where = std::move(where)] {
    try {
      segment_watcher::run(folder, ring, stop, arrival, where);
    } catch (const std::exception& e) {
      *fault = e.what();
    } catch (...) {
      *fault = "unknown fault";
    }
  });
  return w;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

std::string describe(const std::optional<StreamFormat>& f) {
  if (!f) return "unknown";
  return fmt::format("{} {}x{}@{}{}", f->method, f->width, f->height, f->fps,
                     f->audio ? " with audio" : "");
}

// The names of the run folders in `dir` that are this process's or that no
// running process owns: another copy's live encoder writes into its own.
std::vector<std::string> run_folders(const platform::PrivateDir& dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("run-")) continue;
    const std::optional<std::string> owner = recorder::run_folder_owner(name);
    if (owner && *owner != platform::own_process_tag() && platform::process_tag_alive(*owner)) {
      spdlog::debug("recorder: {} belongs to another running copy; left alone", name);
      continue;
    }
    names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Deletes the files in `dir` that the ring does not hold (an unfinished
// segment, a FIFO, leftovers); folders stay. Never through a link.
void remove_unheld_files(const platform::PrivateDir& dir, const SegmentRing& ring) {
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
    if (!ring.holds(dir.path() / name)) doomed.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : doomed) (void)::unlinkat(dir.fd(), name.c_str(), 0);
}

}  // namespace

namespace recorder {

std::string run_folder_name(std::uint64_t number) {
  return fmt::format("run-{}-{:06}", platform::own_process_tag(), number);
}

std::optional<std::string> run_folder_owner(std::string_view name) {
  if (!name.starts_with("run-")) return std::nullopt;
  name.remove_prefix(4);
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || name.find('.') > dash) return std::nullopt;
  return std::string(name.substr(0, dash));
}

std::uint32_t ring_limit_seconds(const Config& config) {
  return std::max(config.buffer_seconds, config.long_clip_seconds);
}

WhereNow where_from(std::shared_ptr<const SessionLog> log) {
  return [log = std::move(log)]() -> std::optional<Whereabouts> {
    const SessionLog::State state = log->state();
    switch (state.phase) {
      case SessionPhase::Joining:
        return Whereabouts{.place_id = state.place_id};
      case SessionPhase::InGame:
        return Whereabouts{.place_id = state.place_id,
                           .job_id = state.job_id,
                           .server_address = state.server_address};
      case SessionPhase::NoLog:
      case SessionPhase::Lobby:
        break;
    }
    return std::nullopt;
  };
}

}  // namespace recorder

PauseScope::~PauseScope() {
  if (!recorder_) return;
  {
    MutexLock lock(recorder_->mu_);
    recorder_->paused_.store(false);
  }
  spdlog::info("recorder resumed (settings operation complete)");
}

Recorder::Recorder(const App& app, fs::path segment_dir, DirOpener open_dir,
                   std::shared_ptr<SegmentRing> ring, capture::Factory make_method, WhereNow where,
                   std::unique_ptr<CaptureMethod> method)
    : app_(app),
      segment_dir_(std::move(segment_dir)),
      open_dir_(std::move(open_dir)),
      ring_(std::move(ring)),
      make_method_(std::move(make_method)),
      where_(std::move(where)),
      method_(std::move(method)) {
  MutexLock lock(published_mu_);
  published_.method = std::string(method_->name());
}

Recorder::~Recorder() { discard(); }

namespace {

capture::Factory maker_for(const App& app) {
  return [&app](const Config& config) { return capture::make(app, config); };
}

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::create(const App& app, const Config& config,
                                                   std::shared_ptr<SegmentRing> ring,
                                                   WhereNow where) {
  const segment_place::Place place = segment_place::choose(
      app.runtime_root,
      segment_place::needed_bytes(recorder::ring_limit_seconds(config), config.video_bitrate_kbps),
      available_bytes);
  if (const auto& runtime = place.runtime_root) {
    const fs::path segments = *runtime / "zentrel" / "segments";
    spdlog::info("segments: in memory in {} ({})", segments.string(), place.why);
    return create_with(
        app, segments,
        [root = *runtime] {
          return platform::open_private_dir(root, {"zentrel", "segments"});
        },
        config, std::move(ring), maker_for(app), std::move(where));
  }
  auto segments = app.temp.path_of("segments");
  if (!segments) return fail(std::move(segments.error()).context("creating segment dir"));
  spdlog::info("segments: in the temporary folder {} ({})", segments->string(), place.why);
  return create_with(
      app, *segments, [&app] { return app.temp.open("segments"); }, config, std::move(ring),
      maker_for(app), std::move(where));
}

Result<std::shared_ptr<Recorder>> Recorder::create_in(const App& app, fs::path segment_dir,
                                                      const Config& config,
                                                      std::shared_ptr<SegmentRing> ring,
                                                      capture::Factory make_method,
                                                      WhereNow where) {
  if (!make_method) make_method = maker_for(app);
  auto open = [segment_dir]() -> Result<platform::PrivateDir> {
    std::error_code ec;
    fs::create_directories(segment_dir.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()));
    return platform::open_private_dir(segment_dir.parent_path(), {segment_dir.filename().native()});
  };
  return create_with(app, std::move(segment_dir), std::move(open), config, std::move(ring),
                     std::move(make_method), std::move(where));
}

Result<std::shared_ptr<Recorder>> Recorder::create_with(const App& app, fs::path segment_dir,
                                                        DirOpener open_dir, const Config& config,
                                                        std::shared_ptr<SegmentRing> ring,
                                                        capture::Factory make_method,
                                                        WhereNow where) {
  if (auto dir = open_dir(); !dir)
    return fail(std::move(dir.error())
                    .context(fmt::format("creating segment dir {}", segment_dir.string())));
  auto method = make_method(config);
  spdlog::info("capture method: {}", method->name());
  return std::shared_ptr<Recorder>(new Recorder(app, std::move(segment_dir), std::move(open_dir),
                                                std::move(ring), std::move(make_method),
                                                std::move(where), std::move(method)));
}

Result<void> Recorder::start() {
  MutexLock lock(mu_);
  if (watcher_) return {};
  // A pause scope holds recording off until it ends.
  if (paused_.load()) return fail("recording is paused");
  // The game's window has yet to show its session's size: the caller's next
  // start looks again.
  if (!method_->ready()) return {};
  // Deleted while we ran (or replaced by something we must not write into):
  // recreate it or refuse, rather than let the encoder die on every start.
  auto dir = open_dir_();
  if (!dir)
    return fail(std::move(dir.error())
                    .context(fmt::format("creating segment dir {}", segment_dir_.string())));
  // Loose files are never a run's: leftovers of an earlier process.
  (void)dir->remove_files();
  const std::string run_name = recorder::run_folder_name(++runs_);
  auto run = dir->sub(run_name);
  if (!run)
    return fail(std::move(run.error())
                    .context(fmt::format("creating segment dir {}", segment_dir_.string())));
  (void)run->remove_files();  // a leftover that resists is overwritten by the encoder
  if (auto started = method_->start(run->path()); !started) {
    (void)::unlinkat(dir->fd(), run_name.c_str(), AT_REMOVEDIR);
    return started;
  }
  run_dir_ = run->path();
  const std::optional<StreamFormat> format = method_->format();
  // No watcher exists, so nothing else touches the ring meanwhile.
  if (ring_format_ && format && *format == *ring_format_) {
    const auto held = ring_->with_segments(total_duration);
    spdlog::info("recorder: buffer goes on ({}s held, {})", whole_seconds(held), describe(format));
    // Run folders whose segments have all left the ring.
    for (const std::string& name : run_folders(*dir))
      if (name != run_name) (void)::unlinkat(dir->fd(), name.c_str(), AT_REMOVEDIR);
  } else {
    if (ring_->with_segments([](const auto& s) { return !s.empty(); }))
      spdlog::info("recorder: new buffer: {} does not join {}", describe(format),
                   describe(ring_format_));
    empty_buffer(run_name);
  }
  ring_format_ = format;
  watcher_ = spawn_watcher(run_dir_, ring_, where_);
  last_status_ns_ = steady_now_ns();
  spdlog::info("recorder started");
  publish(CaptureStatus::kRunning);
  return {};
}

void Recorder::stop() {
  MutexLock lock(mu_);
  stop_locked("");
  const auto held = ring_->with_segments(total_duration);
  spdlog::info("recorder stopped ({}s buffered)", whole_seconds(held));
}

void Recorder::discard() {
  MutexLock lock(mu_);
  stop_locked("");
  empty_buffer();
  ring_format_.reset();
  spdlog::info("recorder stopped");
}

void Recorder::stop_locked(const char* during) {
  // The encoder goes first, so the segment it was writing never reaches
  // the ring.
  method_->stop();
  const bool was_running = watcher_.has_value();
  join_watcher(std::exchange(watcher_, std::nullopt), during);
  publish(CaptureStatus::kIdle);
  // What the ring does not hold goes: the run's unfinished segment and its
  // FIFO, and loose files in the segment folder (leftovers).
  auto dir = open_dir_();
  if (!dir) return;
  remove_unheld_files(*dir, *ring_);
  if (!was_running || run_dir_.empty()) return;
  if (auto run = dir->sub(run_dir_.filename().native())) remove_unheld_files(*run, *ring_);
}

Result<bool> Recorder::reload_method() {
  auto config = app_.config.load_or_default();
  if (!config) return fail(config.error());
  ring_->set_limit(recorder::ring_limit_seconds(*config));
  const std::string wanted = capture::options_text(*config);
  MutexLock lock(mu_);
  if (method_->options_text() == wanted) {
    spdlog::info("recorder: capture settings unchanged ({})", wanted);
    return false;
  }
  auto fresh = make_method_(*config);
  spdlog::info("recorder: rebuilding capture method ({} → {})", method_->name(), fresh->name());
  stop_locked(" during reload");
  method_ = std::move(fresh);
  {
    MutexLock published(published_mu_);
    published_.method = std::string(method_->name());
  }
  return true;
}

PauseScope Recorder::pause_scope(const std::shared_ptr<Recorder>& recorder) {
  {
    MutexLock lock(recorder->mu_);
    recorder->paused_.store(true);
    spdlog::info("recorder paused (settings operation in progress)");
    recorder->stop_locked("");
  }
  spdlog::info("recorder stopped");
  return PauseScope(recorder);
}

CaptureStatus Recorder::status() {
  MutexLock lock(mu_);
  CaptureStatus status = CaptureStatus::kIdle;
  if (watcher_) status = method_->check();
  const std::int64_t now = steady_now_ns();
  const std::chrono::nanoseconds since_last_look{now - std::exchange(last_status_ns_, now)};
  if (status == CaptureStatus::kRunning) {
    if (since_last_look >= recorder::kStalledAfter) {
      // We were not running ourselves (stopped, suspended): the pipeline
      // gets its time to catch up before it is judged.
      spdlog::info("recorder: not checked for {}s (this process was held); resuming",
                   std::chrono::duration_cast<std::chrono::seconds>(since_last_look).count());
      watcher_->last_arrival->store(now);
    }
    const std::chrono::nanoseconds quiet{now - watcher_->last_arrival->load()};
    if (quiet >= recorder::kStalledAfter) {
      if (encoder_wrote_lately()) {
        // Segments are coming; the watcher has yet to pass them on.
        spdlog::debug("recorder: no segment handed on for {}s, but the encoder writes",
                      std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
      } else {
        spdlog::warn("recorder: no new segment for {}s — encoder stalled",
                     std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
        status = CaptureStatus::kFailed;
      }
    }
  }
  publish(status);
  return status;
}

bool Recorder::encoder_wrote_lately() {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(run_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto written = it->last_write_time(ec);
    if (!ec && now - written < recorder::kStalledAfter) return true;
  }
  return false;
}

recorder::Published Recorder::published() const {
  MutexLock lock(published_mu_);
  return published_;
}

void Recorder::publish(CaptureStatus status) {
  const auto held = ring_->with_segments(total_duration);
  MutexLock lock(published_mu_);
  published_.status = status;
  published_.buffered_seconds = whole_seconds(held);
}

void Recorder::join_watcher(std::optional<recorder::Watcher> watcher, const char* during) {
  if (!watcher) return;
  watcher->stop->store(true);
  if (watcher->thread.joinable()) watcher->thread.join();
  if (*watcher->fault) spdlog::warn("watcher thread panicked{}: {}", during, **watcher->fault);
}

void Recorder::empty_buffer(std::string_view keep) {
  ring_->drain_to_disk();
  // Through the checked folder only: never emptied through a planted link.
  auto dir = open_dir_();
  if (!dir) return;
  (void)dir->remove_files();
  for (const std::string& name : run_folders(*dir)) {
    if (name == keep) continue;
    if (auto run = dir->sub(name)) (void)run->remove_files();
    (void)::unlinkat(dir->fd(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace zentrel
