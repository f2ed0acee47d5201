#include "clips/postprocess.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/channel.h"
#include "base/duration_text.h"
#include "capture/ffbin.h"

namespace zentrel::postprocess {
namespace fs = std::filesystem;

namespace {

void work(Receiver<Job> jobs) {
  while (std::optional<Job> job = jobs.recv()) {
    const auto started = std::chrono::steady_clock::now();
    auto encoded = encode_vertical(job->input, job->output);
    if (!encoded) {
      spdlog::error("postprocess: vertical encode failed for {}: {}", job->output.string(),
                    encoded.error().chain());
      continue;
    }
    spdlog::info("postprocess: vertical encoded → {} ({})", job->output.string(),
                 duration_text(std::chrono::steady_clock::now() - started));
  }
}

// Creates the queue and its worker; returns the sending side.
Sender<Job>* start_worker() {
  auto [tx, rx] = make_channel<Job>();
  try {
    std::thread worker([rx = std::move(rx)]() mutable {
      pthread_setname_np(pthread_self(), "postprocess");
      work(std::move(rx));
    });
    worker.detach();
  } catch (const std::system_error&) {
    spdlog::error("spawning postprocess worker");
    std::abort();
  }
  // Never destroyed: the worker may still be encoding while the process exits.
  return new Sender<Job>(std::move(tx));
}

}  // namespace

void enqueue(Job job) {
  static Sender<Job>* const TX = start_worker();
  // A gone worker means the job is dropped; nothing to tell anyone.
  (void)TX->try_send(std::move(job));
}

std::vector<std::string> vertical_arguments(const fs::path& input, const fs::path& output) {
  return {"-hide_banner", "-loglevel",
          "error",        "-re",
          "-i",           input.string(),
          "-vf",          "crop=ih*9/16:ih,scale=1080:1920",
          "-r",           "30",
          "-c:v",         "h264_videotoolbox",
          "-b:v",         "8M",
          "-realtime",    "1",
          "-allow_sw",    "0",
          "-c:a",         "copy",
          "-movflags",    "+faststart",
          "-y",           output.string()};
}

Result<void> encode_vertical(const fs::path& input, const fs::path& output) {
  auto ffmpeg = ffbin::ffmpeg();
  if (!ffmpeg) return fail("ffmpeg not found");
  SpawnOptions command{.argv = {ffmpeg->string()},
                       .stdin_mode = Stdio::kInherit,
                       .stdout_mode = Stdio::kInherit,
                       .stderr_mode = Stdio::kInherit};
  for (std::string& arg : vertical_arguments(input, output)) command.argv.push_back(std::move(arg));
  set_background_priority(command);

  auto child = Subprocess::spawn(std::move(command));
  if (!child) return fail(std::move(child.error()).context("running vertical re-encode"));
  auto status = child->wait();
  if (!status) return fail(std::move(status.error()).context("running vertical re-encode"));
  if (!status->success())
    return fail(fmt::format("ffmpeg vertical exited with status {}", status->describe()));
  return {};
}

void set_background_priority(SpawnOptions& command) {
  command.before_exec = [earlier = std::move(command.before_exec)] {
    if (earlier) earlier();
    (void)::setpriority(PRIO_PROCESS, 0, kBackgroundPriority);
  };
}

}  // namespace zentrel::postprocess
