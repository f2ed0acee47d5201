// Lasting access to a user-chosen output folder, and the effective output
// folder.
//
// A bookmark is Base64 text (standard alphabet, "=" padding) of a small
// record of the folder: its absolute path, device and inode. Linux has no
// sandbox, so resolving only checks that the folder is still there. The
// resolved or newly chosen folder is kept in RESOLVED_OVERRIDE and wins over
// the configured output_dir.
#pragma once

#include <cstdint>
#include <filesystem>
#include "base/mutex.h"
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace zentrel::sandbox_bookmark {

// A bookmark of `folder` (made absolute against the working folder), or
// nothing: silently for a path that is not valid UTF-8, with WARN
// "bookmark generation failed for {path}: {error}" when it is not a readable
// folder. Thread-safe.
std::optional<std::string> make_bookmark(const std::filesystem::path& folder);

// The folder a bookmark names, or nothing with WARN
// "bookmark base64 decode failed: {error}" for text that does not decode, or
// "bookmark resolve failed: {error}" for a damaged record or a folder that is
// gone. Logs DEBUG "bookmark resolved → {path}" on success. Thread-safe.
std::optional<std::filesystem::path> resolve_bookmark(std::string_view text);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: only the standard alphabet, a length that is a multiple
// of four, "=" only as one or two final characters, and zero bits where the
// last group has bits to spare. Anything else is an error naming the fault.
Result<std::string> base64_decode(std::string_view text);

// A process-wide optional path behind a lock. Readers get a copy.
class OverridePath {
 public:
  constexpr OverridePath() = default;
  OverridePath(const OverridePath&) = delete;
  OverridePath& operator=(const OverridePath&) = delete;

  std::optional<std::filesystem::path> get() const;
  // Replaces the held path (each new folder pick replaces the last).
  void set(std::filesystem::path path);

 private:
  mutable Mutex mu_;
  std::optional<std::filesystem::path> path_ GUARDED_BY(mu_);
};

// The folder resolved at start-up or picked in the settings window this run.
extern OverridePath RESOLVED_OVERRIDE;

// RESOLVED_OVERRIDE when it holds a path, else `configured`.
std::filesystem::path effective_output_folder(const std::filesystem::path& configured);
// RESOLVED_OVERRIDE when it holds a path, else output_dir of Config::cached().
std::filesystem::path effective_output_folder();

}  // namespace zentrel::sandbox_bookmark
