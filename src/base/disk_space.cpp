#include "base/disk_space.h"

#include <sys/statvfs.h>

namespace zentrel {

std::optional<uint64_t> available_bytes(const std::filesystem::path& folder) {
  struct statvfs stats {};
  if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(stats.f_bavail),
                             static_cast<uint64_t>(stats.f_frsize), &bytes))
    return UINT64_MAX;
  return bytes;
}

}  // namespace zentrel
