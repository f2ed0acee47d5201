// Multi-producer, single-consumer channels, bounded or unbounded.
//
// make_channel<T>() gives an unbounded channel, make_channel<T>(n) one that
// holds at most n values. Sending never blocks: a full bounded channel refuses
// the value. Senders are copyable (each copy is one more sender); the channel
// is closed for the receiver once every sender is gone and drained, and
// closed for senders once the receiver is gone. All operations are
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel {

enum class SendError { kFull, kClosed };
enum class RecvError { kTimeout, kClosed };

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::optional<size_t> cap) : capacity(cap) {}
  const std::optional<size_t> capacity;  // constant after construction

  Mutex mu;
  CondVar ready;
  std::deque<T> queue GUARDED_BY(mu);
  size_t senders GUARDED_BY(mu) = 1;
  bool receiver_alive GUARDED_BY(mu) = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` without waiting. On failure the value is dropped.
  std::optional<SendError> try_send(T value) {
    MutexLock lock(state_->mu);
    if (!state_->receiver_alive) return SendError::kClosed;
    if (state_->capacity && state_->queue.size() >= *state_->capacity) return SendError::kFull;
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return std::nullopt;
  }

 private:
  void release() {
    if (!state_) return;
    // Declared before the guard, so the state (and its mutex) outlives the
    // unlock even when this was its last owner.
    const std::shared_ptr<channel_detail::State<T>> state = std::move(state_);
    MutexLock lock(state->mu);
    if (--state->senders == 0) state->ready.notify_all();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    MutexLock lock(state_->mu);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // Waits up to `timeout` for a value. kClosed once all senders are gone and
  // nothing is left.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(state_->mu);
    while (state_->queue.empty() && state_->senders != 0)
      if (!state_->ready.wait_until(state_->mu, deadline)) break;
    return take();
  }

  // Waits for a value with no time limit; nullopt once closed.
  std::optional<T> recv() {
    MutexLock lock(state_->mu);
    while (state_->queue.empty() && state_->senders != 0) state_->ready.wait(state_->mu);
    auto value = take();
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // Takes a value if one is queued.
  std::expected<T, RecvError> try_recv() {
    MutexLock lock(state_->mu);
    return take();
  }

 private:
  std::expected<T, RecvError> take() REQUIRES(state_->mu) {
    if (!state_->queue.empty()) {
      T value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return value;
    }
    return std::unexpected(state_->senders == 0 ? RecvError::kClosed : RecvError::kTimeout);
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<size_t> capacity = std::nullopt) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zentrel
