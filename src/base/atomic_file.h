// Replacing a file so that no reader ever sees it half-written.
//
// The bytes go to a fresh temporary file beside the target (created
// exclusively, never through a link), are flushed to the disk, and the
// temporary is renamed over the target in one step. Whatever fails, the
// temporary file is removed and the target is left as it was. Thread-safe:
// every call uses a temporary name of its own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zentrel {

struct AtomicWriteOptions {
  // Permission bits of the new file (less the umask).
  mode_t mode = 0644;
  // When the target is a symbolic link, replace the file it points to and
  // keep the link; a link to nothing is then an error. Otherwise the link
  // itself is replaced.
  bool write_through_link = false;
};

struct AtomicWriteFailure {
  enum class Step { kWriteTemporary, kRename };
  Step step;
  // "{target}.tmp.{pid}.{n}", already removed again.
  std::filesystem::path temporary;
  // The operating system's error (with the path where it helps).
  Error error;
};

std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options);

}  // namespace zentrel
