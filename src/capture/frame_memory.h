// Memory for the window feed's frames and sound blocks: buffers that need no
// zeroing, frame-sized blocks mapped straight from the kernel, and pools that
// lend buffers out and take them back.
//
// Ownership: a pool owns its free buffers; a buffer on loan is owned by its
// PooledBuffer, which gives it back (or frees it) when dropped. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "base/mutex.h"

namespace zentrel::capture::window_feed {

// Blocks of this size and more are mapped from the kernel directly.
inline constexpr size_t kDirectMapBytes = size_t{1} << 20;

// Maps `bytes` of frame memory on huge-page boundaries, with huge pages
// asked for; nullptr when the kernel refuses. Unmapped with the same size.
void* map_frame_bytes(size_t bytes);
void unmap_frame_bytes(void* p, size_t bytes);

// Bytes whose growth leaves new elements uninitialised: a pooled frame is
// overwritten whole, so zeroing 15 MB per frame would be waste. Frame-sized
// blocks are mapped and unmapped directly: a capture session's pool is freed
// when recording restarts, and the general allocator would keep those
// megabytes in the arena of whichever thread made them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  T* allocate(size_t n) {
    if (n * sizeof(T) < kDirectMapBytes) return std::allocator<T>::allocate(n);
    void* p = map_frame_bytes(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kDirectMapBytes) return std::allocator<T>::deallocate(p, n);
    unmap_frame_bytes(p, n * sizeof(T));
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};
using Buffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Whether `buffer`'s memory was mapped for it alone: freeing it then returns
// its pages to the kernel and never hands them to another allocation.
inline bool directly_mapped(const Buffer& buffer) { return buffer.capacity() >= kDirectMapBytes; }

class BufferPool;

// A buffer on loan from a pool: it goes back when this holder is destroyed,
// wherever that happens (sent and written, dropped by a full channel, left
// in a closed one).
class PooledBuffer {
 public:
  PooledBuffer(Buffer bytes, std::shared_ptr<BufferPool> pool)
      : bytes(std::move(bytes)), pool_(std::move(pool)) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) noexcept = default;
  ~PooledBuffer();

  // The buffer is freed with this holder instead of going back for reuse.
  void keep_from_reuse() { pool_.reset(); }

  Buffer bytes;

 private:
  std::shared_ptr<BufferPool> pool_;
};

// Reusable buffers: taking never waits (a new empty buffer when none is
// free), giving back never waits (the buffer is freed when the pool is full).
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // `count` buffers with room for `capacity` bytes each; with `sized` they
  // already hold that many (uninitialised) bytes, ready to be overwritten.
  static std::shared_ptr<BufferPool> make(size_t count, size_t capacity, bool sized);
  PooledBuffer take();
  void give_back(Buffer buffer);
  size_t available();

 private:
  explicit BufferPool(size_t count) : count_(count) {}
  const size_t count_;  // constant after construction
  Mutex mu_;
  std::vector<Buffer> free_ GUARDED_BY(mu_);
};

}  // namespace zentrel::capture::window_feed
