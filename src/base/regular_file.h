// Opening files that must be regular files (settings, logs we follow, the
// pid file) without ever blocking on a FIFO or device someone put there.
//
// The path is checked before opening, opened non-blocking (a FIFO without a
// writer would otherwise hang open() for good), checked again on the open
// descriptor, and switched back to blocking reads. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace zentrel {

enum class Links { kFollow, kRefuse };

// Opens `path` read-only (close-on-exec) when it is a regular file. Errors:
// the operating system's ("opening {path}: ..."), or "{path} is not a
// regular file ({kind})" for a FIFO, device, socket or folder.
Result<OwnedFd> open_regular_for_reading(const std::filesystem::path& path,
                                         Links links = Links::kFollow);
// Opens `path` for appending (created with mode 0666 before the umask when
// missing; close-on-exec, blocking writes) when it is or becomes a regular
// file; the same errors.
Result<OwnedFd> open_regular_for_appending(const std::filesystem::path& path);
// The whole content of a regular file, read as above.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      Links links = Links::kFollow);

}  // namespace zentrel
