// Lasting access to a user-chosen output folder.
//
// A bookmark is Base64 text (standard alphabet, "=" padding) of a small
// record of the folder: its absolute path, device and inode. Linux has no
// sandbox, so resolving only checks that the folder is still there. The
// resolved or newly chosen folder is kept as the App's OutputFolder's choice
// and wins over the configured output_dir.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace zentrel::folder_bookmark {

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

}  // namespace zentrel::folder_bookmark
