#include "capture/frame_memory.h"

#include <sys/mman.h>

namespace zentrel::capture::window_feed {
namespace {

constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

size_t mapped_length(size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

// A frame is copied in, spliced into the encoder's pipe and read out of it:
// on 2 MiB pages the copy and the splice walk a handful of page-table
// entries instead of ~1000 per frame.
void* map_frame_bytes(size_t bytes) {
  const size_t length = mapped_length(bytes);
  // One huge page more than needed, so that an aligned start lies within.
  void* raw = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > first) ::munmap(raw, aligned - first);
  const uintptr_t end = first + length + kHugePageBytes;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  // Advice only: without huge pages the memory works the same.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_frame_bytes(void* p, size_t bytes) { ::munmap(p, mapped_length(bytes)); }

PooledBuffer::~PooledBuffer() {
  if (pool_) pool_->give_back(std::move(bytes));
}

std::shared_ptr<BufferPool> BufferPool::make(size_t count, size_t capacity, bool sized) {
  std::shared_ptr<BufferPool> pool(new BufferPool(count));
  MutexLock lock(pool->mu_);
  pool->free_.resize(count);
  for (Buffer& buffer : pool->free_) sized ? buffer.resize(capacity) : buffer.reserve(capacity);
  return pool;
}

PooledBuffer BufferPool::take() {
  Buffer buffer;
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  return PooledBuffer(std::move(buffer), shared_from_this());
}

void BufferPool::give_back(Buffer buffer) {
  MutexLock lock(mu_);
  if (free_.size() < count_) free_.push_back(std::move(buffer));
}

size_t BufferPool::available() {
  MutexLock lock(mu_);
  return free_.size();
}

}  // namespace zentrel::capture::window_feed
