#include "recording/recorder.h"

#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/threads.h"
#include "platform/folders.h"
#include "recording/segment_watcher.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

std::int64_t steady_now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

recorder::Watcher spawn_watcher(const fs::path& folder, std::shared_ptr<SegmentRing> ring) {
  recorder::Watcher w{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::optional<std::string>>(),
                      std::make_shared<std::atomic<std::int64_t>>(steady_now_ns()),
                      {}};
  w.thread = spawn_thread(
      [folder, ring = std::move(ring), stop = w.stop, fault = w.fault, arrival = w.last_arrival] {
        try {
          segment_watcher::run(folder, ring, stop, arrival);
        } catch (const std::exception& e) {
          *fault = e.what();
        } catch (...) {
          *fault = "unknown fault";
        }
      });
  return w;
}

}  // namespace

PauseScope::~PauseScope() {
  if (!recorder_) return;
  {
    MutexLock lock(recorder_->mu_);
    recorder_->paused_.store(false);
  }
  spdlog::info("recorder resumed (settings operation complete)");
}

Recorder::Recorder(fs::path segment_dir, DirOpener open_dir, std::shared_ptr<SegmentRing> ring,
                   std::unique_ptr<CaptureMethod> method)
    : segment_dir_(std::move(segment_dir)),
      open_dir_(std::move(open_dir)),
      ring_(std::move(ring)),
      method_(std::move(method)) {}

Recorder::~Recorder() { stop(); }

Result<std::shared_ptr<Recorder>> Recorder::create(const Config& config,
                                                   std::shared_ptr<SegmentRing> ring) {
  auto tmp = platform::temp_dir();
  if (!tmp) return fail(std::move(tmp.error()).context("creating segment dir"));
  return create_with(
      *tmp / "zentrel" / "segments", [] { return platform::zentrel_temp_dir("segments"); }, config,
      std::move(ring));
}

Result<std::shared_ptr<Recorder>> Recorder::create_in(fs::path segment_dir, const Config& config,
                                                      std::shared_ptr<SegmentRing> ring) {
  auto open = [segment_dir]() -> Result<platform::PrivateDir> {
    std::error_code ec;
    fs::create_directories(segment_dir.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()));
    return platform::open_private_dir(segment_dir.parent_path(), {segment_dir.filename().native()});
  };
  return create_with(std::move(segment_dir), std::move(open), config, std::move(ring));
}

Result<std::shared_ptr<Recorder>> Recorder::create_with(fs::path segment_dir, DirOpener open_dir,
                                                        const Config& config,
                                                        std::shared_ptr<SegmentRing> ring) {
  if (auto dir = open_dir(); !dir)
    return fail(std::move(dir.error())
                    .context(fmt::format("creating segment dir {}", segment_dir.string())));
  auto method = capture::make(config);
  spdlog::info("capture method: {}", method->name());
  return std::shared_ptr<Recorder>(new Recorder(std::move(segment_dir), std::move(open_dir),
                                                std::move(ring), std::move(method)));
}

Result<void> Recorder::start() {
  MutexLock lock(mu_);
  if (watcher_) return {};
  // A pause scope holds recording off until it ends.
  if (paused_.load()) return fail("recording is paused");
  // Deleted while we ran (or replaced by something we must not write into):
  // recreate it or refuse, rather than let the encoder die on every start.
  auto dir = open_dir_();
  if (!dir)
    return fail(std::move(dir.error())
                    .context(fmt::format("creating segment dir {}", segment_dir_.string())));
  // No watcher exists, so nothing else touches the ring's lock meanwhile.
  ring_->drain_to_disk();
  (void)dir->remove_files();  // a leftover that resists is overwritten by the encoder
  if (auto started = method_->start(segment_dir_); !started) return started;
  watcher_ = spawn_watcher(segment_dir_, ring_);
  spdlog::info("recorder started");
  return {};
}

void Recorder::stop() {
  MutexLock lock(mu_);
  stop_locked("");
  spdlog::info("recorder stopped");
}

void Recorder::stop_locked(const char* during) {
  // The encoder goes first, so the segment it was writing never reaches
  // the ring.
  method_->stop();
  join_watcher(std::exchange(watcher_, std::nullopt), during);
  empty_buffer();
}

Result<void> Recorder::reload_method() {
  auto config = Config::load_or_default();
  if (!config) return fail(config.error());
  auto fresh = capture::make(*config);
  MutexLock lock(mu_);
  spdlog::info("recorder: rebuilding capture method ({} → {})", method_->name(), fresh->name());
  stop_locked(" during reload");
  method_ = std::move(fresh);
  return {};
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
  if (!watcher_) return CaptureStatus::kIdle;
  const CaptureStatus status = method_->check();
  if (status != CaptureStatus::kRunning) return status;
  const std::chrono::nanoseconds quiet{steady_now_ns() - watcher_->last_arrival->load()};
  if (quiet < recorder::kStalledAfter) return status;
  spdlog::warn("recorder: no new segment for {}s — encoder stalled",
               std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
  return CaptureStatus::kFailed;
}

std::string Recorder::method_name() {
  MutexLock lock(mu_);
  return std::string(method_->name());
}

void Recorder::join_watcher(std::optional<recorder::Watcher> watcher, const char* during) {
  if (!watcher) return;
  watcher->stop->store(true);
  if (watcher->thread.joinable()) watcher->thread.join();
  if (*watcher->fault) spdlog::warn("watcher thread panicked{}: {}", during, **watcher->fault);
}

void Recorder::empty_buffer() {
  ring_->drain_to_disk();
  // Through the checked folder only: never emptied through a planted link.
  if (auto dir = open_dir_()) (void)dir->remove_files();
}

}  // namespace zentrel
