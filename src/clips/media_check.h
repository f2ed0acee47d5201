// Reading just enough of our media files to trust them: whether a buffered
// segment is MPEG-TS the join can read, and how long a written MP4 plays.
//
// The join's concat reader stops at the first segment it cannot open as
// MPEG-TS and still exits with success, so segments are checked before the
// join and the written clip's length is read back after it. Neither runs
// ffprobe: both read a few bytes, bounded whatever the file holds. Pure
// functions over the file system; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrel::media_check {

// MPEG-TS packets are 188 bytes, each opening with the sync byte 0x47.
inline constexpr size_t kTsPacketBytes = 188;
inline constexpr unsigned char kTsSyncByte = 0x47;
// Packets looked at from the start of a segment.
inline constexpr size_t kTsPacketsChecked = 8;

// Why the file at `path` cannot be joined, in words for the log ("empty",
// "not MPEG-TS (no sync byte at offset 188)", the error opening it); none
// when it is a regular file whose first packets (up to kTsPacketsChecked,
// fewer in a shorter file) each open with the sync byte. Links are followed:
// staged segments are hard links, never symbolic ones.
std::optional<std::string> ts_segment_fault(const std::filesystem::path& path);

// The same check over bytes already read: `head` is the file's first bytes
// (at most kTsPacketsChecked packets), `size` the whole file's size.
std::optional<std::string> ts_head_fault(std::string_view head, uint64_t size);

// The play length an MP4 file declares in its movie header ('mvhd' inside
// the top-level 'moov'): duration over timescale. Reads box headers only,
// at most kMaxBoxesRead of them. Errors: the file cannot be read, no movie
// header is found, or it says nothing usable (a zero timescale, an unknown
// duration).
inline constexpr int kMaxBoxesRead = 256;
Result<std::chrono::nanoseconds> mp4_duration(const std::filesystem::path& path);

}  // namespace zentrel::media_check
