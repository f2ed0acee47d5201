#include "clips/media_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/regular_file.h"

namespace zentrel::media_check {
namespace fs = std::filesystem;

namespace {

// Reads up to `want` bytes at `offset`; fewer only at the end of the file.
Result<std::string> read_at(int fd, uint64_t offset, size_t want, const fs::path& path) {
  std::string bytes(want, '\0');
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("reading", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

uint64_t big_endian(std::string_view bytes) {
  uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// One box header: where its body starts and ends, and its four-letter type.
struct Box {
  std::string type;
  uint64_t body = 0;
  uint64_t end = 0;
};

// The box whose header starts at `offset`, inside a parent ending at `limit`.
Result<Box> read_box(int fd, uint64_t offset, uint64_t limit, const fs::path& path) {
  auto header = read_at(fd, offset, 16, path);
  if (!header) return fail(std::move(header.error()));
  if (header->size() < 8) return fail("a box header is cut off");
  uint64_t size = big_endian(std::string_view(*header).substr(0, 4));
  Box box{.type = header->substr(4, 4), .body = offset + 8};
  if (size == 1) {  // a 64-bit size follows the type
    if (header->size() < 16) return fail("a box header is cut off");
    size = big_endian(std::string_view(*header).substr(8, 8));
    box.body = offset + 16;
  } else if (size == 0) {  // runs to the end of its parent
    size = limit - offset;
  }
  if (size < box.body - offset || size > limit - offset)
    return fail(fmt::format("the '{}' box at offset {} does not fit", box.type, offset));
  box.end = offset + size;
  return box;
}

// The first box of `type` among the boxes from `from` to `limit`.
Result<Box> find_box(int fd, uint64_t from, uint64_t limit, std::string_view type, int& boxes_left,
                     const fs::path& path) {
  for (uint64_t offset = from; offset + 8 <= limit;) {
    if (--boxes_left < 0) return fail(fmt::format("no '{}' box within the first boxes", type));
    auto box = read_box(fd, offset, limit, path);
    if (!box) return fail(std::move(box.error()));
    if (box->type == type) return box;
    offset = box->end;
  }
  return fail(fmt::format("no '{}' box", type));
}

// duration / timescale seconds, exactly, refusing lengths no clip has.
Result<std::chrono::nanoseconds> in_nanoseconds(uint64_t duration, uint64_t timescale) {
  constexpr uint64_t kLongestSeconds = 100'000'000;  // over three years
  if (timescale == 0) return fail("the movie header has a zero timescale");
  const uint64_t whole = duration / timescale;
  if (whole > kLongestSeconds) return fail("the movie header gives no usable length");
  const uint64_t fraction = (duration % timescale) * 1'000'000'000 / timescale;
  return std::chrono::nanoseconds(static_cast<int64_t>(whole * 1'000'000'000 + fraction));
}

}  // namespace

std::optional<std::string> ts_head_fault(std::string_view head, uint64_t size) {
  if (size == 0) return "empty";
  if (size < kTsPacketBytes) return fmt::format("not MPEG-TS (only {} bytes)", size);
  for (size_t at = 0; at < head.size(); at += kTsPacketBytes)
    if (static_cast<unsigned char>(head[at]) != kTsSyncByte)
      return fmt::format("not MPEG-TS (no sync byte at offset {})", at);
  return std::nullopt;
}

std::optional<std::string> ts_segment_fault(const fs::path& path) {
  auto fd = open_regular_for_reading(path);
  if (!fd) return fd.error().chain();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return errno_error("reading", path).chain();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto head = read_at(fd->get(), 0, kTsPacketBytes * kTsPacketsChecked, path);
  if (!head) return head.error().chain();
  // Grown or shrunk meanwhile: what was read decides.
  return ts_head_fault(*head, std::max<uint64_t>(size, head->size()));
}

Result<std::chrono::nanoseconds> mp4_duration(const fs::path& path) {
  auto fd = open_regular_for_reading(path);
  if (!fd) return fail(std::move(fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error("reading", path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  int boxes_left = kMaxBoxesRead;
  auto moov = find_box(fd->get(), 0, size, "moov", boxes_left, path);
  if (!moov) return fail(std::move(moov.error()));
  auto mvhd = find_box(fd->get(), moov->body, moov->end, "mvhd", boxes_left, path);
  if (!mvhd) return fail(std::move(mvhd.error()));
  // version, flags, then creation and modification times, timescale and
  // duration: 32-bit fields in version 0, 64-bit times and duration in 1.
  auto fields =
      read_at(fd->get(), mvhd->body, std::min<uint64_t>(32, mvhd->end - mvhd->body), path);
  if (!fields) return fail(std::move(fields.error()));
  const std::string_view f = *fields;
  if (f.empty()) return fail("the movie header is empty");
  const unsigned version = static_cast<unsigned char>(f[0]);
  if (version == 0 && f.size() >= 20) {
    const uint64_t duration = big_endian(f.substr(16, 4));
    if (duration == 0xFFFF'FFFF) return fail("the movie header gives no length");
    return in_nanoseconds(duration, big_endian(f.substr(12, 4)));
  }
  if (version == 1 && f.size() >= 32) {
    const uint64_t duration = big_endian(f.substr(24, 8));
    if (duration == UINT64_MAX) return fail("the movie header gives no length");
    return in_nanoseconds(duration, big_endian(f.substr(20, 4)));
  }
  return fail(fmt::format("a movie header of version {} and {} bytes", version, f.size()));
}

}  // namespace zentrel::media_check
