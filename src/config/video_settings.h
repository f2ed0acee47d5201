// The video settings of a recording: which H.264 encoder runs, at what bit
// rate, frame rate and largest height, with their configuration texts.
// Plain values; everything here is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zentrel {

// The frame rate, bit rate and height limit of files without those keys:
// what every recording used before they could be chosen.
inline constexpr uint32_t kDefaultFrameRate = 60;
inline constexpr uint32_t kDefaultVideoBitrateKbps = 16000;
inline constexpr uint32_t kNoHeightLimit = 0;

// The encoder the user asks for.
enum class EncoderPreference {
  kAuto,      // the graphics card's when one answers a probe, else the processor's; the default
  kVaapi,     // VA-API (Intel, AMD), probed first all the same
  kNvenc,     // NVENC (NVIDIA), probed first all the same
  kSoftware,  // libx264 on the processor
};

// "auto", "vaapi", "nvenc" or "software", as written in config.toml.
constexpr std::string_view encoder_preference_text(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::kAuto:
      return "auto";
    case EncoderPreference::kVaapi:
      return "vaapi";
    case EncoderPreference::kNvenc:
      return "nvenc";
    case EncoderPreference::kSoftware:
      return "software";
  }
  return "auto";
}

// The preference a configuration text names (exact match); nullopt for any other.
constexpr std::optional<EncoderPreference> encoder_preference_from_text(std::string_view text) {
  for (EncoderPreference p : {EncoderPreference::kAuto, EncoderPreference::kVaapi,
                              EncoderPreference::kNvenc, EncoderPreference::kSoftware})
    if (text == encoder_preference_text(p)) return p;
  return std::nullopt;
}

// The H.264 encoder a command runs.
enum class VideoEncoder {
  kLibx264,  // in every ffmpeg build
  kVaapi,    // h264_vaapi on a render node
  kNvenc,    // h264_nvenc
};

// An encoder and what it runs on.
struct EncoderSetup {
  VideoEncoder encoder = VideoEncoder::kLibx264;
  // The VA-API render node ("/dev/dri/renderD128"); empty for the others.
  std::filesystem::path device;

  bool hardware() const { return encoder != VideoEncoder::kLibx264; }
  bool operator==(const EncoderSetup&) const = default;
};

// What a capture back end encodes with: the encoder asked for (settled into
// an EncoderSetup when a run starts), the bit rate, the frame rate and the
// largest height (kNoHeightLimit: the source's own).
struct VideoOptions {
  EncoderPreference encoder = EncoderPreference::kAuto;
  uint32_t bitrate_kbps = kDefaultVideoBitrateKbps;
  uint32_t fps = kDefaultFrameRate;
  uint32_t max_height = kNoHeightLimit;

  bool operator==(const VideoOptions&) const = default;
};

}  // namespace zentrel
