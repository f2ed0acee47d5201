#include "capture/frame_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sigpipe.h"

namespace zentrel::capture::window_feed {

Result<void> write_all(int fd, std::span<const uint8_t> bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (stop.stop_requested()) return fail("stopping");
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(kWriterReceiveTimeout.count()));
      continue;
    }
    const int err = errno;
    if (err == EPIPE) drop_pending_sigpipe();
    return fail(os_error(err));
  }
  return {};
}

FramePipe::FramePipe(int fd) : fd_(fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity > 0) capacity_bytes_ = static_cast<size_t>(capacity);
}

FramePipe::~FramePipe() {
  for (Held& held : held_) held.frame.keep_from_reuse();
}

Result<void> FramePipe::write(PooledBuffer frame) {
  if (capacity_bytes_ == 0 || !directly_mapped(frame.bytes)) return write_all(fd_, frame.bytes);
  // Should the reader enlarge the pipe, frames stay held for longer.
  if (const int capacity = ::fcntl(fd_, F_GETPIPE_SZ); capacity > 0)
    capacity_bytes_ = std::max(capacity_bytes_, static_cast<size_t>(capacity));
  if (auto spliced = splice_all(frame.bytes); !spliced) {
    // Part of it may be in the pipe: held like the others until the end.
    held_.push_back({std::move(frame), 0});
    return spliced;
  }
  if (capacity_bytes_ == 0) return {};  // splicing refused: `frame` was written, not spliced
  release_read_frames(frame.bytes.size());
  held_.push_back({std::move(frame), 0});
  return {};
}

// Splices `bytes` (waiting for room as a write would); on a descriptor that
// refuses splicing, writes them instead and turns splicing off.
Result<void> FramePipe::splice_all(std::span<const uint8_t> bytes) {
  const uint8_t* const start = bytes.data();
  while (!bytes.empty()) {
    iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t n = ::vmsplice(fd_, &part, 1, 0);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EINVAL || errno == EBADF || errno == ENOSYS) && bytes.data() == start) {
      capacity_bytes_ = 0;
      return write_all(fd_, bytes);
    }
    const int err = errno;
    if (err == EPIPE) drop_pending_sigpipe();
    return fail(os_error(err));
  }
  return {};
}

// A pipe holds at most capacity / page-size pieces of at most a page each,
// in order: once a capacity's worth of bytes has been accepted behind a
// frame, none of the frame's pages can still be in it, so the reader has
// them and the frame may be overwritten.
void FramePipe::release_read_frames(size_t spliced) {
  for (Held& held : held_) held.bytes_after += spliced;
  while (!held_.empty() && held_.front().bytes_after >= capacity_bytes_) held_.pop_front();
}

}  // namespace zentrel::capture::window_feed
