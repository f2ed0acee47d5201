// What ffmpeg's error output says about a file it was writing, for the join
// and the vertical export. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace zentrel::ffmpeg_output {

// The C library's and ffmpeg's words for ENOSPC.
inline constexpr std::string_view kNoSpace = "No space left on device";

// ffmpeg reports a failed final write (the index of an mp4, on a full disk)
// on its error output but still exits with status 0. Returns the cause when
// `error_output` tells of such a file: kNoSpace when the disk filled, else
// the sign found ("Error writing trailer", "Error closing file"); none when
// the file was finished.
std::optional<std::string_view> unfinished_write(std::string_view error_output);

// kNoSpace when `error_output` says the disk filled, else kOther: the kind
// for an error about a run that said so.
ErrorKind error_kind(std::string_view error_output);

}  // namespace zentrel::ffmpeg_output
