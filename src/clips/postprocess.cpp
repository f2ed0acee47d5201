#include "clips/postprocess.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/duration_text.h"
#include "base/mutex.h"
#include "base/regular_file.h"
#include "base/thread_annotations.h"
#include "clips/ffmpeg_output.h"
#include "notifications/queue.h"
#include "platform/ffbin.h"
#include "platform/folders.h"

namespace zentrel::postprocess {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueHeader = "zentrel vertical exports 1\n";
// Enough of ffmpeg's error output to find its last words; it prints little
// at "-loglevel error", so this bounds only a misbehaving encoder.
constexpr size_t kErrorOutputLimit = 64 * 1024;

fs::path partial_of(const fs::path& output) { return output.parent_path() / kPartialName; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ffmpeg's error output until it closes, the first kErrorOutputLimit bytes.
std::string read_error_output(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = kErrorOutputLimit - std::min(kErrorOutputLimit, text.size());
      text.append(buf, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs ffmpeg into the partial file; the caller renames or removes it.
Result<void> run_export(const ffbin::Locator& encoder, const fs::path& input,
                        const fs::path& output, const fs::path& partial, const EncoderSetup& setup,
                        const ChildWatch& hooks) {
  auto ffmpeg = encoder.get();
  if (!ffmpeg) return fail("ffmpeg not found");
  SpawnOptions command{.argv = {ffmpeg->string()},
                       .stdin_mode = Stdio::kNull,
                       .stdout_mode = Stdio::kInherit,
                       .stderr_mode = Stdio::kPipe};
  const bool paced = export_paced_now();
  spdlog::info("postprocess: exporting {} {}", output.string(),
               paced ? "at the clip's rate (the machine is busy)" : "as fast as it goes");
  for (std::string& arg : vertical_arguments(input, partial, paced, setup))
    command.argv.push_back(std::move(arg));
  set_background_priority(command);

  auto child = Subprocess::spawn(std::move(command));
  if (!child) return fail(std::move(child.error()).context("running vertical re-encode"));
  if (!hooks.adopt(child->pid())) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail("stopped");
  }
  const std::string said = read_error_output(child->stderr_fd());
  hooks.release();
  auto status = child->wait();
  if (!status) return fail(std::move(status.error()).context("running vertical re-encode"));
  if (!said.empty()) spdlog::warn("postprocess: ffmpeg vertical said: {}", said);
  const ErrorKind kind = ffmpeg_output::error_kind(said);
  if (!status->success())
    return fail(
        Error(fmt::format("ffmpeg vertical exited with status {}", status->describe()), kind));
  if (auto cause = ffmpeg_output::unfinished_write(said))
    return fail(Error(
        fmt::format("ffmpeg vertical could not finish {}: {}", output.string(), *cause), kind));
  return {};
}

Result<void> export_whole(const ffbin::Locator& encoder, const fs::path& input,
                          const fs::path& output, const EncoderSetup& setup,
                          const ChildWatch& hooks) {
  const fs::path partial = partial_of(output);
  auto exported = run_export(encoder, input, output, partial, setup, hooks);
  if (exported) {
    if (::rename(partial.c_str(), output.c_str()) == 0) return {};
    exported = fail(
        errno_error("renaming", partial)
            .context(fmt::format("moving the vertical copy into place as {}", output.string())));
  }
  remove_quietly(partial);
  return exported;
}

// What the user reads under "Couldn't make the vertical copy".
std::string failure_reason(const Error& error, const fs::path& output) {
  if (error.is(ErrorKind::kNoSpace))
    return fmt::format("disk full: no room for it in {}", output.parent_path().string());
  return error.message();
}

}  // namespace

// The queue, its worker and its file. The worker holds it too, so it lives
// as long as either.
class ExportQueue : public std::enable_shared_from_this<ExportQueue> {
 public:
  ExportQueue(const ffbin::Locator& encoder, Options options)
      : encoder_(encoder), options_(std::move(options)) {}

  const std::optional<fs::path>& queue_file() const { return options_.queue_file; }

  // Queues `jobs` in order while fewer than kMaxWaiting wait; returns those
  // refused.
  std::vector<Job> add(std::vector<Job> jobs) EXCLUDES(mu_, file_mu_) {
    bool start_worker = false;
    std::vector<Job> refused;
    size_t waiting = 0;
    {
      MutexLock lock(mu_);
      for (Job& job : jobs) {
        if (waiting_locked() >= kMaxWaiting)
          refused.push_back(std::move(job));
        else
          queue_.push_back(std::move(job));
      }
      ++version_;
      start_worker = !worker_started_ && !stopping_ && !queue_.empty();
      if (start_worker) worker_started_ = true;
      waiting = waiting_locked();
      cv_.notify_all();
    }
    save();
    tell_waiting(waiting);
    if (start_worker) spawn_worker();
    return refused;
  }

  size_t waiting() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waiting_locked();
  }

  // Logs each refused job and tells the user once; `what` names them.
  void refuse(const std::vector<Job>& refused, std::string_view what) {
    if (refused.empty()) return;
    for (const Job& job : refused)
      spdlog::warn("postprocess: no 9:16 copy of {}: {} copies already wait (its clip stays)",
                   job.input.string(), kMaxWaiting);
    if (!options_.notifier) return;
    options_.notifier->send(Notif{Notif::VerticalFailed{
        fmt::format("{} copies are already waiting; {} landscape only", kMaxWaiting, what)}});
  }

  void stop() EXCLUDES(mu_, file_mu_) {
    std::optional<fs::path> left;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      if (child_ > 0) ::kill(child_, SIGKILL);
      cv_.notify_all();
      (void)cv_.wait_for(mu_, kStopWait, [&] {
        mu_.assert_held();
        return !running_;
      });
      // A worker stuck past the wait (a hung folder) leaves its file to us.
      if (running_) left = partial_of(running_->output);
    }
    if (left) remove_quietly(*left);
    save();
  }

 private:
  void spawn_worker() {
    try {
      std::thread worker([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "postprocess");
        self->work();
      });
      worker.detach();
    } catch (const std::system_error&) {
      spdlog::error("spawning postprocess worker");
      std::abort();
    }
  }

  void work() EXCLUDES(mu_, file_mu_) {
    while (std::optional<Job> job = take()) {
      const auto started = std::chrono::steady_clock::now();
      auto exported =
          export_whole(encoder_, job->input, job->output,
                       options_.video_encoder ? options_.video_encoder() : EncoderSetup{}, hooks());
      if (!finish(*job)) {
        spdlog::info("postprocess: export of {} stopped for quitting; it resumes at the next start",
                     job->output.string());
        return;
      }
      save();
      tell_waiting(waiting());
      if (!exported) {
        spdlog::error("postprocess: vertical encode failed for {}: {}", job->output.string(),
                      exported.error().chain());
        if (options_.notifier)
          options_.notifier->send(
              Notif{Notif::VerticalFailed{failure_reason(exported.error(), job->output)}});
        continue;
      }
      spdlog::info("postprocess: vertical encoded → {} ({})", job->output.string(),
                   duration_text(std::chrono::steady_clock::now() - started));
    }
  }

  // The next job, marked running; none once stopping.
  std::optional<Job> take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&] {
      mu_.assert_held();
      return stopping_ || !queue_.empty();
    });
    if (stopping_) return std::nullopt;
    running_ = std::move(queue_.front());
    queue_.pop_front();
    return running_;
  }

  // Ends the running job: done (false: stopped, and kept for the next start).
  bool finish(const Job& job) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.reset();
    cv_.notify_all();
    if (stopping_) {
      queue_.push_front(job);
      return false;
    }
    ++version_;
    return true;
  }

  size_t waiting_locked() const REQUIRES(mu_) { return queue_.size() + (running_ ? 1 : 0); }

  void tell_waiting(size_t waiting) const {
    if (options_.on_waiting) options_.on_waiting(waiting);
  }

  ChildWatch hooks() {
    return ChildWatch{.adopt =
                          [this](pid_t pid) {
                            MutexLock lock(mu_);
                            if (stopping_) return false;
                            child_ = pid;
                            return true;
                          },
                      .release =
                          [this] {
                            MutexLock lock(mu_);
                            child_ = -1;
                          }};
  }

  // Writes the unfinished exports, running one first, unless a newer state
  // was already written. An empty queue removes the file.
  void save() EXCLUDES(mu_, file_mu_) {
    if (!options_.queue_file) return;
    std::vector<Job> jobs;
    uint64_t version = 0;
    {
      MutexLock lock(mu_);
      if (running_) jobs.push_back(*running_);
      jobs.insert(jobs.end(), queue_.begin(), queue_.end());
      version = version_;
    }
    MutexLock lock(file_mu_);
    if (version <= saved_version_) return;
    saved_version_ = version;
    const fs::path& file = *options_.queue_file;
    std::error_code ec;
    if (jobs.empty()) {
      fs::remove(file, ec);
      if (ec) spdlog::warn("postprocess: removing {}: {}", file.string(), ec.message());
      return;
    }
    fs::create_directories(file.parent_path(), ec);
    auto written = write_file_atomically(file, queue_text(jobs), {.mode = 0600});
    if (!written)
      spdlog::warn("postprocess: keeping unfinished exports in {} failed: {}", file.string(),
                   written.error().chain());
  }

  // Constant after construction.
  const ffbin::Locator& encoder_;
  const Options options_;

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::optional<Job> running_ GUARDED_BY(mu_);
  pid_t child_ GUARDED_BY(mu_) = -1;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool worker_started_ GUARDED_BY(mu_) = false;
  // Counts changes of the unfinished exports, so a slower writer never puts
  // an older list over a newer one.
  uint64_t version_ GUARDED_BY(mu_) = 0;

  Mutex file_mu_;  // taken only after mu_ is released
  uint64_t saved_version_ GUARDED_BY(file_mu_) = 0;
};

namespace {

// Exports from an earlier run whose clip is still there.
std::vector<Job> resumable(const fs::path& file) {
  auto text = read_regular_file(file, Links::kRefuse);
  if (!text) return {};
  auto jobs = parse_queue_text(*text);
  if (!jobs) {
    spdlog::warn("postprocess: {} is not a list of exports; ignoring it", file.string());
    return {};
  }
  std::vector<Job> kept;
  for (Job& job : *jobs) {
    std::error_code ec;
    if (!fs::is_directory(job.output.parent_path(), ec) || !fs::exists(job.input, ec)) {
      spdlog::info("postprocess: dropping the export of {}: its clip is gone", job.output.string());
      continue;
    }
    // An export cut short by a crash restarts from the beginning.
    remove_quietly(partial_of(job.output));
    kept.push_back(std::move(job));
  }
  return kept;
}

}  // namespace

std::optional<fs::path> default_queue_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (state && *state == '/') {
    base = state;
  } else {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    base = *home / ".local" / "state";
  }
  return base / "zentrel" / kQueueFileName;
}

Exporter::Exporter(const ffbin::Locator& encoder, Options options)
    : queue_(std::make_shared<ExportQueue>(encoder, std::move(options))) {}

Exporter::~Exporter() { stop(); }

size_t Exporter::resume() {
  const std::optional<fs::path>& file = queue_->queue_file();
  std::vector<Job> jobs = file ? resumable(*file) : std::vector<Job>{};
  // Also rewrites the file without the dropped ones.
  const std::vector<Job> refused = queue_->add(std::move(jobs));
  const size_t count = queue_->waiting();
  if (count > 0) spdlog::info("postprocess: resuming {} unfinished exports", count);
  queue_->refuse(refused, refused.size() == 1
                              ? "a clip of the last run stays"
                              : fmt::format("{} clips of the last run stay", refused.size()));
  return count;
}

bool Exporter::enqueue(Job job) {
  std::vector<Job> jobs;
  jobs.push_back(std::move(job));
  const std::vector<Job> refused = queue_->add(std::move(jobs));
  queue_->refuse(refused, "this clip stays");
  return refused.empty();
}

size_t Exporter::waiting() const { return queue_->waiting(); }

void Exporter::stop() { queue_->stop(); }

bool export_paced(double load_1min, unsigned cores) {
  if (cores == 0 || !(load_1min >= 0)) return true;
  return load_1min > static_cast<double>(cores) - 1.0;
}

bool export_paced_now() {
  auto text = read_regular_file("/proc/loadavg", Links::kFollow);
  double load = -1;
  if (text) {
    const std::string_view first = std::string_view(*text).substr(0, text->find(' '));
    (void)std::from_chars(first.data(), first.data() + first.size(), load);
  }
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const unsigned cores =
      ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  return export_paced(load, cores);
}

std::vector<std::string> vertical_arguments(const fs::path& input, const fs::path& output,
                                            bool paced, const EncoderSetup& setup) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> device = capture::ffmpeg_args::device_options(setup);
  args.insert(args.end(), device.begin(), device.end());
  // Paced, the export takes the clip's length at most a core's share.
  if (paced) args.push_back("-re");
  args.insert(
      args.end(),
      {"-i", input.string(), "-vf",
       capture::ffmpeg_args::with_upload("crop=ih*9/16:ih,scale=1080:1920", setup), "-r", "30"});
  const std::vector<std::string> codec = capture::ffmpeg_args::video_codec(setup, 8000);
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-c:a", "copy", "-movflags", "+faststart", "-y", output.string()});
  return args;
}

Result<void> encode_vertical(const ffbin::Locator& encoder, const fs::path& input,
                             const fs::path& output) {
  return export_whole(encoder, input, output, EncoderSetup{}, ChildWatch{});
}

void set_background_priority(SpawnOptions& command) {
  command.before_exec = [earlier = std::move(command.before_exec)] {
    if (earlier) earlier();
    (void)::setpriority(PRIO_PROCESS, 0, kBackgroundPriority);
  };
}

std::string queue_text(const std::vector<Job>& jobs) {
  std::string text(kQueueHeader);
  for (const Job& job : jobs) {
    text += job.input.native();
    text += '\0';
    text += job.output.native();
    text += '\0';
  }
  return text;
}

std::optional<std::vector<Job>> parse_queue_text(std::string_view text) {
  if (!text.starts_with(kQueueHeader)) return std::nullopt;
  text.remove_prefix(kQueueHeader.size());
  std::vector<std::string> fields;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() % 2 != 0) return std::nullopt;
  std::vector<Job> jobs;
  for (size_t i = 0; i < fields.size(); i += 2) jobs.push_back(Job{fields[i], fields[i + 1]});
  return jobs;
}

}  // namespace zentrel::postprocess
