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

recorder::Watcher spawn_watcher(const fs::path& folder, std::shared_ptr<SegmentRing> ring) {
  recorder::Watcher w{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::optional<std::string>>(),
                      {}};
  w.thread = spawn_thread([folder, ring = std::move(ring), stop = w.stop, fault = w.fault] {
    try {
      segment_watcher::run(folder, ring, stop);
    } catch (const std::exception& e) {
      *fault = e.what();
    } catch (...) {
      *fault = "unknown fault";
    }
  });
  return w;
}

}  // namespace

void clean_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // remove() would also delete an empty folder; files only.
    if (!it->is_directory(ec)) fs::remove(it->path(), ec);
  }
}

PauseScope::~PauseScope() {
  if (!recorder_) return;
  recorder_->paused_.store(false);
  spdlog::info("recorder resumed (settings operation complete)");
}

Recorder::Recorder(fs::path segment_dir, std::shared_ptr<SegmentRing> ring,
                   std::unique_ptr<CaptureMethod> method)
    : segment_dir_(std::move(segment_dir)), ring_(std::move(ring)), method_(std::move(method)) {}

Recorder::~Recorder() { stop(); }

Result<std::shared_ptr<Recorder>> Recorder::create(const Config& config,
                                                   std::shared_ptr<SegmentRing> ring) {
  auto tmp = platform::temp_dir();
  if (!tmp) return fail(std::move(tmp.error()).context("creating segment dir"));
  return create_in(*tmp / "zentrel" / "segments", config, std::move(ring));
}

Result<std::shared_ptr<Recorder>> Recorder::create_in(fs::path segment_dir, const Config& config,
                                                      std::shared_ptr<SegmentRing> ring) {
  std::error_code ec;
  fs::create_directories(segment_dir, ec);
  if (ec)
    return fail(
        os_error(ec.value()).context(fmt::format("creating segment dir {}", segment_dir.string())));
  auto method = capture::make(config);
  spdlog::info("capture method: {}", method->name());
  return std::shared_ptr<Recorder>(
      new Recorder(std::move(segment_dir), std::move(ring), std::move(method)));
}

Result<void> Recorder::start() {
  MutexLock lock(mu_);
  if (watcher_) return {};
  // No watcher exists, so nothing else touches the ring's lock meanwhile.
  empty_buffer();
  if (auto started = method_->start(segment_dir_); !started) return started;
  watcher_ = spawn_watcher(segment_dir_, ring_);
  spdlog::info("recorder started");
  return {};
}

void Recorder::stop() {
  std::optional<recorder::Watcher> watcher;
  {
    MutexLock lock(mu_);
    // The encoder goes first, so the segment it was writing never reaches
    // the ring.
    method_->stop();
    watcher = std::exchange(watcher_, std::nullopt);
  }
  join_watcher(std::move(watcher), "");
  empty_buffer();
  spdlog::info("recorder stopped");
}

Result<void> Recorder::reload_method() {
  auto config = Config::load_or_default();
  if (!config) return fail(config.error());
  auto fresh = capture::make(*config);
  std::string old_name;
  std::optional<recorder::Watcher> watcher;
  {
    MutexLock lock(mu_);
    method_->stop();
    old_name = method_->name();
    watcher = std::exchange(watcher_, std::nullopt);
  }
  spdlog::info("recorder: rebuilding capture method ({} → {})", old_name, fresh->name());
  join_watcher(std::move(watcher), " during reload");
  empty_buffer();
  MutexLock lock(mu_);
  method_ = std::move(fresh);
  return {};
}

PauseScope Recorder::pause_scope(const std::shared_ptr<Recorder>& recorder) {
  recorder->paused_.store(true);
  spdlog::info("recorder paused (settings operation in progress)");
  recorder->stop();
  return PauseScope(recorder);
}

CaptureStatus Recorder::status() {
  MutexLock lock(mu_);
  if (!watcher_) return CaptureStatus::kIdle;
  return method_->check();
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
  clean_dir(segment_dir_);
}

}  // namespace zentrel
