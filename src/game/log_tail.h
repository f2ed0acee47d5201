// Reads a growing log file line by line: the follower's open file.
//
// Owns one descriptor and its 8 KiB read buffer. When opened, it looks back
// from the end for the last line that tells where the log stands and reads
// on from there, whatever the log's size; then it reads only the new tail on
// each call, in bounded batches, so a flood of lines costs bounded memory.
// A line longer than kMaxLineBytes is dropped; a line still being written is
// read whole on a later call; a line that is not valid UTF-8 is consumed and
// lost. One thread at a time (the follower's).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel {

class LogTail {
 public:
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  // The look back from the end reads this much at a time.
  static constexpr size_t kBackwardBlockBytes = 64 * 1024;

  // Whether reading may start at this (trimmed of nothing) complete line.
  using StartLine = std::function<bool(std::string_view line)>;

  LogTail() = default;
  ~LogTail() { close(); }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Opens `path` (a regular file; links are followed) for reading from the
  // start of its last complete line for which `is_start` holds, found by
  // reading backward from its end, or from its start when no line does (or
  // `is_start` is empty). Closes any previous file. False (and nothing open)
  // when the open fails.
  bool open(const std::filesystem::path& path, const StartLine& is_start = {});
  void close();
  // Reading began past the file's first byte.
  bool started_mid_file() const { return started_mid_file_; }

  // True when the file at path() is no longer the one open (replaced or
  // removed) or is shorter than what was read (truncated): read it anew.
  bool changed_on_disk() const;

  // The complete lines written since the last call, trimmed of trailing
  // white space, up to about `max_bytes` of them; call again while
  // `more` is set. Reading stops early at a read error.
  std::vector<std::string> read_complete_lines(size_t max_bytes, bool& more);

 private:
  enum class ReadEnd { kLine, kEof, kError, kTooLong };
  enum class Fill { kData, kEof, kError };

  Fill fill();
  ReadEnd read_line(std::string& line);
  bool skip_to_line_feed();
  // The offset of the last complete line for which `is_start` holds.
  std::optional<off_t> last_start_line(off_t size, const StartLine& is_start) const;

  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t file_pos_ = 0;  // the kernel's offset: bytes read so far
  std::array<char, 8192> buf_{};
  size_t begin_ = 0, end_ = 0;  // unread bytes of buf_
  bool skipping_ = false;       // the rest of a line is being skipped
  bool started_mid_file_ = false;
};

}  // namespace zentrel
