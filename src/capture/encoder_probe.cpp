#include "capture/encoder_probe.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/subprocess.h"
#include "capture/ffmpeg_args.h"

namespace zentrel::capture::encoder_probe {
namespace fs = std::filesystem;

namespace {

// Low enough for any card, high enough to be a real encode.
constexpr uint32_t kTryBitrateKbps = 4000;
constexpr uint32_t kTryFrameRate = 30;

// Empty when the try encoded its frames, else why not.
std::string try_fault(const ProbeOptions& options, const EncoderSetup& setup) {
  auto run = run_and_capture(try_command(options.ffmpeg, setup), options.time_limit);
  if (!run) return run.error().message();
  if (!run->status.success())
    return fmt::format("{} ({})", fault_text(run->stderr_text), run->status.describe());
  if (!looks_like_h264(run->stdout_text)) return "it wrote no H.264 stream";
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

}  // namespace

std::vector<fs::path> render_nodes(const fs::path& device_dir) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(device_dir / "dri", ec))
    if (entry.path().filename().native().starts_with("renderD")) nodes.push_back(entry.path());
  std::ranges::sort(nodes);
  return nodes;
}

std::vector<std::string> try_command(const fs::path& ffmpeg, const EncoderSetup& setup) {
  std::vector<std::string> cmd = {ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> device = ffmpeg_args::device_options(setup);
  cmd.insert(cmd.end(), device.begin(), device.end());
  cmd.insert(cmd.end(),
             {"-f", "lavfi", "-i", fmt::format("testsrc2=size=640x360:rate={}", kTryFrameRate),
              "-frames:v", "5"});
  const std::string filter = ffmpeg_args::with_upload("", setup);
  if (!filter.empty()) cmd.insert(cmd.end(), {"-vf", filter});
  const std::vector<std::string> codec = ffmpeg_args::video_codec(setup, kTryBitrateKbps);
  cmd.insert(cmd.end(), codec.begin(), codec.end());
  cmd.insert(cmd.end(), {"-g", std::to_string(kTryFrameRate), "-f", "h264", "pipe:1"});
  return cmd;
}

bool looks_like_h264(std::string_view bytes) {
  // NAL units follow "00 00 01" (or "00 00 00 01"); type 7 is a sequence
  // parameter set, which an encoder writes before its first picture.
  if (!bytes.starts_with(std::string_view("\0\0\1", 3)) &&
      !bytes.starts_with(std::string_view("\0\0\0\1", 4)))
    return false;
  constexpr std::string_view kStart("\0\0\1", 3);
  for (size_t at = bytes.find(kStart); at != std::string_view::npos && at + 3 < bytes.size();
       at = bytes.find(kStart, at + 3))
    if ((static_cast<unsigned char>(bytes[at + 3]) & 0x1F) == 7) return true;
  return false;
}

std::string fault_text(std::string_view error_output) {
  while (!error_output.empty()) {
    const size_t end = error_output.find('\n');
    std::string_view line = error_output.substr(0, end);
    error_output =
        end == std::string_view::npos ? std::string_view{} : error_output.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      const size_t close = line.find("] ");
      if (close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    if (line.ends_with('.')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return "no error output";
}

EncoderVerdict probe(EncoderPreference preference, const ProbeOptions& options) {
  EncoderVerdict verdict{.preference = preference};
  if (preference == EncoderPreference::kSoftware) {
    verdict.why = "chosen in Settings";
    return verdict;
  }
  std::vector<std::string> faults;
  if (preference != EncoderPreference::kNvenc) {
    const std::vector<fs::path> nodes = render_nodes(options.device_dir);
    if (nodes.empty())
      faults.push_back(
          fmt::format("VA-API: no render node in {}", (options.device_dir / "dri").string()));
    for (const fs::path& node : nodes) {
      const EncoderSetup setup{.encoder = VideoEncoder::kVaapi, .device = node};
      std::string fault = try_fault(options, setup);
      if (fault.empty()) {
        verdict.setup = setup;
        return verdict;
      }
      spdlog::info("encoder probe: VA-API on {}: {}", node.string(), fault);
      faults.push_back(fmt::format("VA-API {}: {}", node.string(), fault));
    }
  }
  std::error_code ec;
  const fs::path nvidia = options.device_dir / "nvidiactl";
  if (preference != EncoderPreference::kVaapi && !fs::exists(nvidia, ec)) {
    faults.push_back(fmt::format("NVENC: no NVIDIA driver ({} is missing)", nvidia.string()));
  } else if (preference != EncoderPreference::kVaapi) {
    const EncoderSetup setup{.encoder = VideoEncoder::kNvenc};
    std::string fault = try_fault(options, setup);
    if (fault.empty()) {
      verdict.setup = setup;
      return verdict;
    }
    spdlog::info("encoder probe: NVENC: {}", fault);
    faults.push_back("NVENC: " + fault);
  }
  verdict.no_gpu = true;
  verdict.why = fmt::format("no usable GPU encoder ({})", joined(faults));
  return verdict;
}

EncoderSetup settled_setup(const App& app, EncoderPreference preference) {
  return app.video_encoder
      .settle(preference,
              [&app](EncoderPreference wanted) {
                auto ffmpeg = app.encoder.get();
                if (!ffmpeg && wanted != EncoderPreference::kSoftware)
                  return EncoderVerdict{.preference = wanted,
                                        .why = "no usable GPU encoder (no ffmpeg to try one with)",
                                        .no_gpu = true};
                return probe(wanted,
                             {.ffmpeg = ffmpeg.value_or(fs::path{}), .device_dir = app.device_dir});
              })
      .setup;
}

void note_encoder_end(const App& app, const EncoderSetup& setup, std::chrono::nanoseconds ran,
                      const std::string& how) {
  if (!setup.hardware() || ran >= kEarlyEndLimit) return;
  (void)app.video_encoder.hardware_failed(how);
}

}  // namespace zentrel::capture::encoder_probe
