#include "recording/segment_place.h"

#include <system_error>

#include <fmt/format.h>

namespace zentrel::segment_place {
namespace fs = std::filesystem;

namespace {

std::string mebibytes(uint64_t bytes) {
  return fmt::format("{} MiB", (bytes + (1 << 20) - 1) >> 20);
}

}  // namespace

uint64_t needed_bytes(uint32_t buffer_seconds, uint32_t video_bitrate_kbps) {
  const uint64_t bits_per_second = (uint64_t{video_bitrate_kbps} + kSoundKbps) * 1000;
  const uint64_t buffer = uint64_t{buffer_seconds} * bits_per_second / 8;
  return buffer + buffer / 2 + kMarginBytes;
}

Place choose(const std::optional<fs::path>& runtime_root, uint64_t needed,
             const FreeSpace& free_space) {
  if (!runtime_root)
    return {.runtime_root = std::nullopt, .why = "no runtime folder ($XDG_RUNTIME_DIR)"};
  std::error_code ec;
  if (!fs::is_directory(*runtime_root, ec))
    return {.runtime_root = std::nullopt,
            .why = fmt::format("the runtime folder {} is missing", runtime_root->string())};
  const std::optional<uint64_t> free = free_space(*runtime_root);
  if (!free)
    return {.runtime_root = std::nullopt,
            .why = fmt::format("the free space of {} is unknown", runtime_root->string())};
  if (*free < needed)
    return {.runtime_root = std::nullopt,
            .why = fmt::format("{} has {} free, the buffer needs {}", runtime_root->string(),
                               mebibytes(*free), mebibytes(needed))};
  return {.runtime_root = *runtime_root,
          .why = fmt::format("{} free, the buffer needs {}", mebibytes(*free), mebibytes(needed))};
}

}  // namespace zentrel::segment_place
