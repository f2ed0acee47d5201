#include "capture/ffmpeg_pipe.h"

#include <unistd.h>

#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "capture/ffmpeg_args.h"

namespace zentrel::capture::ffmpeg_pipe {

namespace {

uint32_t kept_height(uint32_t height, uint32_t top_crop) {
  if (top_crop == 0) return height;
  return height > top_crop + 2 ? height - top_crop : 2;
}

uint32_t even_up(uint32_t value) { return value + (value & 1U); }

// Raw frames are megabytes each and ffmpeg allocates a packet per frame on
// its input thread. With glibc's defaults every packet is fresh memory from
// the kernel (about 90,000 page faults in 6 s of 1280x720@60), which doubles
// the encoder's system time. So: frames come from the heap, not from mmap
// (32 MiB is the largest threshold glibc takes), freed heap is kept (256
// MiB); one arena, because a thread's own arena grows in 64 MiB heaps that
// are unmapped whenever they empty, so a backlog of more than about 17
// frames that drains would cost fresh pages on every swing; and huge pages
// where the kernel offers them, so the few fresh pages fault 2 MiB at a
// time and the frame copies miss the TLB less.
constexpr std::string_view kFrameMemoryTunables =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:"
    "glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1";
constexpr std::string_view kTunablesName = "GLIBC_TUNABLES=";

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace

std::string filter_chain(uint32_t width, uint32_t height, uint32_t top_crop, uint32_t max_height,
                         const EncoderSetup& setup) {
  std::string chain;
  const uint32_t kept = kept_height(height, top_crop);
  if (top_crop > 0) chain = fmt::format("crop={}:{}:0:{},", width, kept, top_crop);
  // 4:2:0 needs even sizes: one black column or row, never a lost one.
  if (width % 2 != 0 || kept % 2 != 0)
    chain += fmt::format("pad={}:{}:0:0,", even_up(width), even_up(kept));
  chain += "scale=";
  const EncodedSize even{even_up(width), even_up(kept)};
  const EncodedSize out = encoded_size(width, height, top_crop, max_height);
  if (out.width != even.width || out.height != even.height)
    chain += fmt::format("{}:{}:", out.width, out.height);
  chain += "in_color_matrix=bt709:out_color_matrix=bt709,";
  const std::string upload = ffmpeg_args::upload_filter(setup);
  return chain + (upload.empty() ? "format=yuv420p" : upload);
}

EncodedSize encoded_size(uint32_t width, uint32_t height, uint32_t top_crop, uint32_t max_height) {
  const auto fitted =
      ffmpeg_args::limited_size(even_up(width), even_up(kept_height(height, top_crop)), max_height);
  return {fitted.width, fitted.height};
}

std::vector<std::string> command(const PipeParams& params) {
  const std::string fps = std::to_string(params.fps);
  std::vector<std::string> cmd = {params.ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> device = ffmpeg_args::device_options(params.encoder);
  cmd.insert(cmd.end(), device.begin(), device.end());
  cmd.insert(cmd.end(), {"-use_wallclock_as_timestamps", "1", "-thread_queue_size", "512", "-f",
                         "rawvideo", "-pixel_format", "bgra", "-video_size",
                         fmt::format("{}x{}", params.width, params.height), "-framerate", fps, "-i",
                         "pipe:0"});
  if (params.audio_fifo) {
    // Sound is stamped by its own sample count, not by when the encoder
    // happened to read it: the writer keeps it in real time, and a busy
    // encoder reading in bursts would otherwise stamp holes into it.
    cmd.insert(cmd.end(), {"-thread_queue_size", "512", "-f", "f32le", "-ar", "48000", "-ac", "2",
                           "-i", params.audio_fifo->string()});
  }
  cmd.insert(cmd.end(), {"-vf", filter_chain(params.width, params.height, params.top_crop,
                                             params.max_height, params.encoder)});
  ffmpeg_args::encode_segment_output(cmd, params.fps, params.encoder, params.bitrate_kbps);
  if (params.audio_fifo) {
    const std::vector<std::string> sound = ffmpeg_args::sound_codec();
    cmd.insert(cmd.end(), sound.begin(), sound.end());
  }
  cmd.push_back(ffmpeg_args::segment_pattern(params.segment_dir));
  return cmd;
}

std::vector<std::string> frame_memory_environment(std::vector<std::string> environment) {
  for (std::string& entry : environment) {
    if (!entry.starts_with(kTunablesName)) continue;
    if (entry.size() > kTunablesName.size()) entry += ':';
    entry += kFrameMemoryTunables;
    return environment;
  }
  environment.push_back(std::string(kTunablesName) + std::string(kFrameMemoryTunables));
  return environment;
}

Result<Subprocess> spawn_ffmpeg_pipe(const PipeParams& params) {
  spdlog::info("spawning ffmpeg-stdin: {}x{} @ {}fps → {} segments (top_crop={}, audio={})",
               params.width, params.height, params.fps, params.segment_dir.string(),
               params.top_crop, params.audio_fifo.has_value());
  // Built before the fork: the child only points its environment at it, the
  // one thing it may do there (no allocation between fork and exec). It
  // outlives the spawn, which returns once the encoder runs.
  std::vector<std::string> environment = frame_memory_environment(current_environment());
  std::vector<char*> entries;
  for (std::string& entry : environment) entries.push_back(entry.data());
  entries.push_back(nullptr);
  auto child =
      Subprocess::spawn(SpawnOptions{.argv = command(params),
                                     .stdin_mode = Stdio::kPipe,
                                     .stdout_mode = Stdio::kNull,
                                     .stderr_mode = Stdio::kInherit,
                                     .before_exec = [table = entries.data()] { environ = table; }});
  if (!child) return fail(std::move(child.error()).context("spawning ffmpeg-stdin"));
  if (child->stdin_fd() < 0) return fail("ffmpeg-stdin spawned without stdin handle");
  spdlog::info("ffmpeg-stdin started (pid {})", child->pid());
  return child;
}

}  // namespace zentrel::capture::ffmpeg_pipe
