// Thumbnails of saved clips: one small JPEG per clip, a frame from its
// middle, kept in the user's cache folder for the "Clip saved" banner and
// the Recent Clips menu.
//
//   {cache}/zentrel/thumbnails/{hash of the clip's path}.jpg
//
// The folder holds at most kMaxThumbnails: making one removes the oldest
// beyond that, so thumbnails of clips deleted long ago do not pile up. A
// thumbnail is written beside its final name and renamed into place, so a
// reader never sees half a file. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentrel::thumbnail {

inline constexpr int kWidthPx = 320;
inline constexpr size_t kMaxThumbnails = 100;
// ffmpeg seeks and decodes one frame: well under a second; this is room for
// a slow disk.
inline constexpr std::chrono::milliseconds kTimeLimit{10'000};

// The folder of thumbnails; none without a cache folder. Reads the
// environment.
std::optional<std::filesystem::path> folder();

// Where the thumbnail of `clip` lives (whether or not it exists); none
// without a cache folder. The one naming of thumbnails.
std::optional<std::filesystem::path> path_for(const std::filesystem::path& clip);

// The thumbnail of `clip` when its file is there.
std::optional<std::filesystem::path> existing_for(const std::filesystem::path& clip);

// The ffmpeg arguments, program first, that write the frame at `at` of
// `clip` as a JPEG kWidthPx wide (the height keeps the clip's aspect ratio,
// rounded to even) to `out`. Pure.
std::vector<std::string> command(const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& clip, std::chrono::nanoseconds at,
                                 const std::filesystem::path& out);

// Writes the thumbnail of `clip`, which plays `length`, with `ffmpeg`, and
// returns its path; then trims the folder to kMaxThumbnails. Waits for
// ffmpeg at most kTimeLimit. Errors name the cause; nothing half-written is
// left.
Result<std::filesystem::path> make(const std::filesystem::path& ffmpeg,
                                   const std::filesystem::path& clip,
                                   std::chrono::nanoseconds length);

}  // namespace zentrel::thumbnail
