// Replacing a file so that no reader ever sees it half-written.
//
// The bytes go to a fresh temporary file beside the target (created
// exclusively, never through a link; a name some leftover file holds is
// passed over for the next), are flushed to the disk, and the
// temporary is renamed over the target in one step. Whatever fails, the
// temporary file is removed and the target is left as it was. Thread-safe:
// every call uses a temporary name of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrel {

// The context a caller puts over the operating system's error of a failed
// step, given the temporary file and the target as passed in.
using AtomicWriteWording = std::string (*)(const std::filesystem::path& temporary,
                                           const std::filesystem::path& target);

struct AtomicWriteOptions {
  // Permission bits of the new file (less the umask).
  mode_t mode = 0644;
  // When the target is a symbolic link, replace the file it points to and
  // keep the link; a link to nothing is then an error. Otherwise the link
  // itself is replaced.
  bool write_through_link = false;
  // Wording of a failure to create or write the temporary file, and of a
  // failed rename. Unset: the operating system's error alone (the temporary
  // file, "{target}.tmp.{pid}.{n}", is then not named).
  AtomicWriteWording writing = nullptr;
  AtomicWriteWording renaming = nullptr;
};

// Errors keep the operating system's kind (ErrorKind::kNoSpace for a full
// disk) under the caller's wording.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options);

}  // namespace zentrel
