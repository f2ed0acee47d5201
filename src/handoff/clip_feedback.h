// The clip-feedback record: the latest clip outcome, which the tray shows as
// a ✓ or ✗ and which tells it to rebuild the recent-clips submenu.
//
// Any thread records; the tray's one-second timer on the main thread reads
// without a lock. Recording never blocks.
#pragma once

#include <atomic>
#include <cstdint>

namespace zentrel {

class ClipOutcome {
 public:
  enum class Kind : uint8_t { kNone = 0, kSaved = 1, kFailed = 2 };
  struct Latest {
    // Wall-clock time in milliseconds since the UNIX epoch; 0 until the first.
    uint64_t at_ms = 0;
    Kind kind = Kind::kNone;
  };

  // Records a finished clip request at `at_ms`. A reader may briefly pair
  // the new time with the previous kind.
  void record(Kind kind, uint64_t at_ms);
  Latest latest() const;
  // Raised by one for every recorded outcome, so a reader can tell that
  // something happened since its last look.
  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> at_ms_{0};
  std::atomic<uint8_t> kind_{0};
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace zentrel
