#include "game/log_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/regular_file.h"
#include "base/utf8.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

// Unicode White_Space code points beyond ASCII.
bool is_unicode_space(uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes trailing white space from valid UTF-8 text.
void trim_end(std::string& line) {
  while (!line.empty()) {
    const auto last = static_cast<unsigned char>(line.back());
    if (last == ' ' || (last >= '\t' && last <= '\r')) {
      line.pop_back();
      continue;
    }
    if (last < 0x80) return;
    size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    const size_t len = line.size() - start;
    uint32_t cp = static_cast<unsigned char>(line[start]) & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[start + k]) & 0x3F);
    if (!is_unicode_space(cp)) return;
    line.resize(start);
  }
}

}  // namespace

bool LogTail::open(const fs::path& path, const StartLine& is_start) {
  // Regular files only, never blocking: swapped for a FIFO since it was
  // chosen, it is refused here.
  auto opened = open_regular_for_reading(path);
  close();
  if (!opened) {
    spdlog::debug("session-log: {}", opened.error().chain());
    return false;
  }
  fd_ = opened->release();
  path_ = path;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (is_start) {
      const std::optional<off_t> start = last_start_line(st.st_size, is_start);
      if (start && *start > 0 && ::lseek(fd_, *start, SEEK_SET) == *start) {
        file_pos_ = *start;
        started_mid_file_ = true;
      }
    }
  }
  return true;
}

namespace {

bool read_fully_at(int fd, char* out, size_t count, off_t at) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Reads blocks backward from the end; a line cut by a block's top is kept
// (up to kMaxLineBytes) until the block above completes it. The bytes after
// the last line feed are a line still being written and are not looked at.
std::optional<off_t> LogTail::last_start_line(off_t size, const StartLine& is_start) const {
  std::vector<char> block(kBackwardBlockBytes);
  std::string carry;  // the end of a line that starts in a block above
  bool carry_too_long = false;
  bool seen_line_feed = false;
  const auto check = [&](std::string_view head) {
    if (carry_too_long || head.size() + carry.size() > kMaxLineBytes) return false;
    if (carry.empty()) return is_start(head);
    std::string line;
    line.reserve(head.size() + carry.size());
    line.append(head).append(carry);
    return is_start(line);
  };
  for (off_t pos = size; pos > 0;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, kBackwardBlockBytes));
    pos -= static_cast<off_t>(n);
    if (!read_fully_at(fd_, block.data(), n, pos)) return std::nullopt;
    size_t end = n;  // block[0, end) is not split into lines yet
    while (const void* found = ::memrchr(block.data(), '\n', end)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(found) - block.data());
      if (seen_line_feed && check({block.data() + at + 1, end - at - 1}))
        return pos + static_cast<off_t>(at) + 1;
      seen_line_feed = true;
      carry.clear();
      carry_too_long = false;
      end = at;
    }
    if (!seen_line_feed) continue;
    if (carry_too_long || end + carry.size() > kMaxLineBytes) {
      carry.clear();
      carry_too_long = true;
    } else {
      carry.insert(0, block.data(), end);
    }
  }
  if (seen_line_feed && check({})) return 0;
  return std::nullopt;
}

void LogTail::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  device_ = 0;
  inode_ = 0;
  file_pos_ = 0;
  begin_ = end_ = 0;
  skipping_ = false;
  started_mid_file_ = false;
}

bool LogTail::changed_on_disk() const {
  if (fd_ < 0) return false;
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return true;
  if (now.st_dev != device_ || now.st_ino != inode_) return true;
  struct stat open_file {};
  if (::fstat(fd_, &open_file) != 0) return true;
  const off_t read_up_to = file_pos_ - static_cast<off_t>(end_ - begin_);
  return open_file.st_size < read_up_to;
}

// A line that is not valid UTF-8 is consumed and lost, and reading goes on:
// stopping there would leave a stretch of binary garbage (thousands of short
// "lines") to be read one line per pass, hours behind the game.
std::vector<std::string> LogTail::read_complete_lines(size_t max_bytes, bool& more) {
  std::vector<std::string> batch;
  size_t taken = 0;
  more = false;
  for (;;) {
    if (taken >= max_bytes) {
      more = true;
      return batch;
    }
    if (skipping_ && !skip_to_line_feed()) return batch;
    const off_t line_start = file_pos_ - static_cast<off_t>(end_ - begin_);

    std::string line;
    const ReadEnd how = read_line(line);
    taken += line.size();
    if (how == ReadEnd::kTooLong) {
      taken += kMaxLineBytes;
      continue;
    }
    if (how == ReadEnd::kError) return batch;
    if (how == ReadEnd::kEof) {
      if (!line.empty()) {
        // The client is still writing this line: read it whole next time.
        if (::lseek(fd_, line_start, SEEK_SET) == line_start) file_pos_ = line_start;
        begin_ = end_ = 0;
      }
      return batch;
    }
    if (!utf8::is_valid(line)) continue;
    trim_end(line);
    batch.push_back(std::move(line));
  }
}

LogTail::Fill LogTail::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fill::kError;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    file_pos_ += n;
    return n == 0 ? Fill::kEof : Fill::kData;
  }
}

// Appends bytes up to and including the next line feed to `line`.
LogTail::ReadEnd LogTail::read_line(std::string& line) {
  for (;;) {
    if (begin_ == end_) {
      const Fill f = fill();
      if (f == Fill::kError) return ReadEnd::kError;
      if (f == Fill::kEof) return ReadEnd::kEof;
    }
    const char* start = buf_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const size_t take = lf ? static_cast<size_t>(lf - start) + 1 : end_ - begin_;
    const size_t content = line.size() + take - (lf ? 1 : 0);
    if (content > kMaxLineBytes) {
      spdlog::debug("session-log: skipping a line longer than {} bytes", kMaxLineBytes);
      begin_ += take;
      skipping_ = !lf;
      return ReadEnd::kTooLong;
    }
    line.append(start, take);
    begin_ += take;
    if (lf) return ReadEnd::kLine;
  }
}

// Discards bytes through the next line feed; false when the file ends (or
// fails) first, leaving the skip pending for a later call.
bool LogTail::skip_to_line_feed() {
  for (;;) {
    if (begin_ == end_ && fill() != Fill::kData) return false;
    const char* start = buf_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    if (!lf) {
      begin_ = end_;
      continue;
    }
    begin_ += static_cast<size_t>(lf - start) + 1;
    skipping_ = false;
    return true;
  }
}

}  // namespace zentrel
