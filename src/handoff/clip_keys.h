// Which clip keys another program holds: the hotkeys record what each grab
// found; banners, the welcome window and the recent-clips menu read it so
// they name only keys that work. A key never tried (no game ran yet, no X
// display) counts as working. Any thread.
#pragma once

#include <optional>

#include "base/key_combo.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel {

class ClipKeys {
 public:
  enum class Clip { kShort, kLong };

  // `key`, the configured key of `clip`, was just grabbed (taken false) or
  // refused because another program holds it (taken true).
  void record(Clip clip, KeyCombo key, bool taken) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    (clip == Clip::kShort ? short_taken_ : long_taken_) =
        taken ? std::optional<KeyCombo>(key) : std::nullopt;
  }
  // Whether `key` of `clip` was found held by another program when last
  // tried.
  bool taken(Clip clip, KeyCombo key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return (clip == Clip::kShort ? short_taken_ : long_taken_) == key;
  }

 private:
  mutable Mutex mu_;
  std::optional<KeyCombo> short_taken_ GUARDED_BY(mu_);
  std::optional<KeyCombo> long_taken_ GUARDED_BY(mu_);
};

}  // namespace zentrel
