// The clip-feedback record: the latest clip outcome, which the tray shows as
// a ✓ or ✗ and which tells it to rebuild the recent-clips submenu, and the
// number of 9:16 copies waiting, for its status line.
//
// Any thread records; the tray's one-second timer on the main thread reads
// without a lock. The outcome's words (the clip's path, or why there is
// none), for "zentrel --clip", sit behind a lock held only to copy them; the
// last few are kept by the request they answer, so two requests at once each
// hear their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel {

class ClipOutcome {
 public:
  enum class Kind : uint8_t { kNone = 0, kSaved = 1, kFailed = 2 };
  struct Latest {
    // Wall-clock time in milliseconds since the UNIX epoch; 0 until the first.
    uint64_t at_ms = 0;
    Kind kind = Kind::kNone;
  };

  // A number for a request whose outcome someone waits for; never 0, which
  // stands for a request nobody waits for (a key press, the menu).
  uint64_t new_request_id() { return request_ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Records a finished clip request at `at_ms`, with its words: the saved
  // clip's path, or the reason it was not saved. A reader may briefly pair
  // the new time with the previous kind.
  void record(Kind kind, uint64_t at_ms, std::string detail = {}, uint64_t request_id = 0)
      EXCLUDES(mu_);
  Latest latest() const;
  // The words of an outcome and its epoch, read together.
  struct Told {
    uint64_t epoch = 0;
    Kind kind = Kind::kNone;
    std::string detail;
    uint64_t request_id = 0;
  };
  Told told() const EXCLUDES(mu_);
  // The outcome of request `request_id` (not 0), while it is among the last
  // few recorded.
  std::optional<Told> told_for(uint64_t request_id) const EXCLUDES(mu_);
  // Raised by one for every recorded outcome, so a reader can tell that
  // something happened since its last look.
  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }

  // How many 9:16 copies wait to be made, as the export worker last said.
  void set_exports_waiting(uint64_t count) { exports_waiting_.store(count); }
  uint64_t exports_waiting() const { return exports_waiting_.load(); }

 private:
  std::atomic<uint64_t> exports_waiting_{0};
  std::atomic<uint64_t> at_ms_{0};
  std::atomic<uint8_t> kind_{0};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> request_ids_{0};
  mutable Mutex mu_;
  Told told_ GUARDED_BY(mu_);
  // Answers to waited-for requests, the oldest overwritten first.
  std::array<Told, 8> answers_ GUARDED_BY(mu_);
  size_t next_answer_ GUARDED_BY(mu_) = 0;
};

}  // namespace zentrel
