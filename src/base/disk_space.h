// Free space of a file system, as the program decides by it before writing
// a clip. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zentrel {

// Bytes available to us in the file system holding `folder` (statvfs:
// available blocks × fragment size, UINT64_MAX on overflow); nullopt when
// the query fails.
std::optional<uint64_t> available_bytes(const std::filesystem::path& folder);

}  // namespace zentrel
