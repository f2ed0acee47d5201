#include "clips/ffmpeg_output.h"

namespace zentrel::ffmpeg_output {

std::optional<std::string_view> unfinished_write(std::string_view error_output) {
  for (std::string_view sign : {"Error writing trailer", "Error closing file"}) {
    if (error_output.find(sign) == std::string_view::npos) continue;
    return error_output.find(kNoSpace) != std::string_view::npos ? kNoSpace : sign;
  }
  return std::nullopt;
}

ErrorKind error_kind(std::string_view error_output) {
  return error_output.find(kNoSpace) != std::string_view::npos ? ErrorKind::kNoSpace
                                                               : ErrorKind::kOther;
}

}  // namespace zentrel::ffmpeg_output
