// The user-visible notifications and the shared sender that holds them back
// until the notification permission is answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/recent_map.h"
#include "base/thread_annotations.h"

namespace zentrel {

namespace notify {
class Banners;
}

// One notification with its payload (owned copies).
struct Notif {
  struct Welcome {
    // Where Zentrel lives on this desktop; empty: the panel's tray.
    std::string subtitle;
    std::string body;
  };
  struct RobloxDetected {
    uint32_t buffer_seconds;
    std::string clip_key = "F10";  // the short clip's hotkey
    bool clip_key_taken = false;   // another program holds it
  };
  struct RobloxLost {
    uint64_t buffered_secs;
  };
  struct PermissionNeeded {};
  struct PermissionGranted {
    bool roblox_running;
    std::string clip_key = "F10";  // the short clip's hotkey
    uint32_t clip_seconds = 30;    // the short clip's length
    bool clip_key_taken = false;   // another program holds the key
  };
  struct BufferEmpty {};
  struct ClipSaved {
    std::filesystem::path path;  // the clip file
    uint32_t asked_seconds = 0;  // the length asked for; 0: not told
    uint64_t actual_ms = 0;      // the length the clip holds
    // Why it holds less than asked; empty: the buffer held no more.
    std::string short_reason;
    // A still of the clip for the banner; none: a banner without a picture.
    std::optional<std::filesystem::path> thumbnail;
    // The game's own name ("Pokémon Brick Bronze"); empty: the game folder's.
    std::string game;
  };
  struct ClipFailed {
    std::string reason;  // shown verbatim
  };
  // A saved clip's 9:16 copy could not be made; the clip itself stands.
  struct VerticalFailed {
    std::string reason;  // shown verbatim
  };
  struct RecorderCrashed {};
  struct FfmpegMissing {};
  struct UpdateAvailable {
    std::string version;
  };
  std::variant<Welcome, RobloxDetected, RobloxLost, PermissionNeeded, PermissionGranted,
               BufferEmpty, ClipSaved, ClipFailed, VerticalFailed, RecorderCrashed, FfmpegMissing,
               UpdateAvailable>
      kind;
};

// The log form: the kind name, and for kinds with a payload its fields in
// braces, e.g. `RobloxDetected { buffer_seconds: 30 }` or
// `ClipFailed { reason: "disk \"full\"" }` (texts and paths quoted, escaped).
std::string to_string(const Notif& notif);

namespace notify {

// The reason a failure banner gives for `error`: its outermost message and,
// when it has causes, the innermost one as a person reads it (without the
// operating system's "(os error N)"), e.g. "creating clip dir /c/x: Not a
// directory". Pure.
std::string failure_text(const Error& error);

// How to ask for a clip, naming the short clip's `key` only when it works:
// "Press F10 or use the menu", or with `taken` (another program holds it)
// "F10 is taken by another program: use the menu or `zentrel --clip short`".
// Texts go on with "to clip…". Pure.
std::string how_to_clip(std::string_view key, bool taken);

}  // namespace notify

enum class Authorization : uint8_t { kPending = 0, kGranted = 1, kDenied = 2 };

// The process's one notification sender, shared by reference counting.
// Until the permission answer arrives, notifications wait in a queue of at
// most kQueueCapacity (the oldest is dropped first); then they are delivered
// in order (granted) or discarded (denied), and later ones go straight
// through or are dropped.
//
// Banners that only tell what goes on (Welcome, RobloxDetected, RobloxLost,
// PermissionGranted) are left out while the banners' status filter says so;
// clip outcomes, errors and what needs the user always go.
//
// A refused or failed clip (BufferEmpty, ClipFailed, VerticalFailed) can
// repeat as fast as a key is pressed: one of the same kind and text is shown
// at most once per kRepeatInterval (the others are dropped), and each shown
// replaces the one before it on the desktop. Thread-safe.
class Notifier {
 public:
  static constexpr size_t kQueueCapacity = 32;
  static constexpr std::chrono::seconds kRepeatInterval{5};

  // Delivers through `banners`, which outlives this, on `clock`'s time.
  explicit Notifier(notify::Banners& banners, std::shared_ptr<const Clock> clock = system_clock())
      : banners_(banners), clock_(std::move(clock)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Delivers, queues or drops `notif` as the permission state says. Any
  // thread; delivery runs on the calling thread. Never reports an error.
  void send(Notif notif);

  // Applies the permission answer: delivers (granted) or discards (denied)
  // the queue, oldest first, on the calling thread. Only the first answer
  // counts; later calls do nothing.
  void apply_authorization(bool granted);

  Authorization authorization() const {
    return static_cast<Authorization>(state_.load(std::memory_order_acquire));
  }

 private:
  // Posts `notif` with its texts, unless it repeats one shown too lately.
  void deliver(const Notif& notif);
  // Whether the repeatable banner of log form `key` may be shown now; if so,
  // now counts as its last showing.
  bool due(const std::string& key) EXCLUDES(shown_mu_);

  // Constant after construction.
  notify::Banners& banners_;
  const std::shared_ptr<const Clock> clock_;

  std::atomic<uint8_t> state_{static_cast<uint8_t>(Authorization::kPending)};

  Mutex mu_;
  std::deque<Notif> queue_ GUARDED_BY(mu_);  // oldest first

  // When each repeatable banner was last shown, by its log form; taken
  // after mu_ when both are held.
  Mutex shown_mu_;
  RecentMap<std::string, Clock::SteadyTime> last_shown_ GUARDED_BY(shown_mu_){64};
};

}  // namespace zentrel
