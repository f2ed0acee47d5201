// The probe that picks the H.264 encoder: a few real frames through each
// graphics card's encoder (VA-API on every render node, then NVENC where
// NVIDIA's driver made its device), else the processor's libx264. Each try
// is one ffmpeg child, killed when it outlives its time limit, and counts
// only when it wrote an H.264 stream. Blocking; any thread but the main one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/video_settings.h"
#include "context/app.h"
#include "context/encoder_state.h"

namespace zentrel::capture::encoder_probe {

// How long one try may take: a card that answers encodes five small frames
// in well under a second; a driver that hangs is given up on.
inline constexpr std::chrono::milliseconds kTryTimeLimit{5000};

// The render nodes ("renderD*") in `device_dir`/dri, in name order; none
// when the folder is missing.
std::vector<std::filesystem::path> render_nodes(const std::filesystem::path& device_dir);

// The argument vector of one try: five frames of ffmpeg's own test picture
// at 640×360 through `setup` with the options recording uses, as a raw
// H.264 stream on standard output.
std::vector<std::string> try_command(const std::filesystem::path& ffmpeg,
                                     const EncoderSetup& setup);

// ffmpeg's first error line, without its "[name @ 0x…] " prefix and the
// final full stop; "no error output" when there is none.
std::string fault_text(std::string_view error_output);

// Whether `bytes` begin as an H.264 Annex B stream: a start code, then a
// sequence parameter set among its first units.
bool looks_like_h264(std::string_view bytes);

struct ProbeOptions {
  std::filesystem::path ffmpeg;
  std::filesystem::path device_dir = "/dev";
  std::chrono::milliseconds time_limit = kTryTimeLimit;
};

// The verdict for `preference`: "auto" tries VA-API on each node, then
// NVENC; "vaapi" and "nvenc" try only theirs; "software" tries nothing. The
// first encoder whose try succeeds is chosen, else libx264 with why none
// could ("no usable GPU encoder (VA-API /dev/dri/renderD128: {fault};
// NVENC: {fault})"). NVENC is tried only where `device_dir`/nvidiactl
// exists: without NVIDIA's driver it cannot run.
EncoderVerdict probe(EncoderPreference preference, const ProbeOptions& options);

// What the next run of `app` encodes with for `preference`: the settled
// verdict's encoder (probing now when nothing is settled yet); libx264
// without an ffmpeg to probe with.
EncoderSetup settled_setup(const App& app, EncoderPreference preference);

// How long a hardware encoder must have run for its end not to count
// against it.
inline constexpr std::chrono::seconds kEarlyEndLimit{10};

// A back end's encoder ended on its own after `ran`: when it was a hardware
// one that ended early, the app's encoder state counts it (and, counted
// often enough, switches to software for the rest of the run).
void note_encoder_end(const App& app, const EncoderSetup& setup, std::chrono::nanoseconds ran,
                      const std::string& how);

}  // namespace zentrel::capture::encoder_probe
