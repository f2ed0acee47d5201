// A value written at most once, then read without a lock.
//
// Readers that come before the write (or during it) see no value. Usable as
// a constant-initialised global (`inline constinit SetOnce<double> X;`).
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace zentrel {

template <class T>
class SetOnce {
 public:
  constexpr SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores `value` unless a value was stored already; true when this call
  // stored it. Thread-safe: of racing callers exactly one wins.
  bool set(T value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire))
      return false;
    value_ = std::move(value);
    state_.store(kReady, std::memory_order_release);
    return true;
  }

  // The stored value, or nullopt while unset. Thread-safe, lock-free.
  std::optional<T> get() const {
    if (state_.load(std::memory_order_acquire) != kReady) return std::nullopt;
    return value_;
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kReady = 2;

  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;  // written once, before state_ becomes kReady
};

}  // namespace zentrel
