// Mutexes that clang's thread-safety analysis understands.
//
// Fields a lock protects are marked GUARDED_BY(mu_); functions that expect it
// held are marked REQUIRES(mu_). A clang build with -Wthread-safety checks
// every access; other compilers ignore the marks. Lock with the scoped
// guards below; hold a lock briefly and, outside the documented orders, one
// at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace zentrel {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (a callback run under it).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A reader-writer lock: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for Mutex. Waits release the lock while asleep and
// hold it again on return.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  // Wake-ups may be spurious: callers loop on their own condition, or pass
  // it as `ready`, a callable that begins with mu.assert_held() so the
  // analysis knows it runs under the lock.
  void wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) REQUIRES(mu) {
    while (!ready()) cv_.wait(mu);
  }
  // False once `deadline` has passed.
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  // The last value of `ready`: false when the time ran out first.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Predicate ready)
      REQUIRES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready())
      if (!wait_until(mu, deadline)) return ready();
    return true;
  }
  // Waits until `ready`, a stop request on `stop`, or `timeout`; the last
  // value of `ready`.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, std::stop_token stop, std::chrono::duration<Rep, Period> timeout,
                Predicate ready) REQUIRES(mu) {
    return cv_.wait_for(mu, std::move(stop), timeout, std::move(ready));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace zentrel
