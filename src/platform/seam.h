// One replaceable implementation of a platform facility.
//
// Each facility (window list, running processes, notifications, ...) is an
// abstract class with one real Linux implementation. Code reaches it through
// a Seam, which serves the real one unless a test has installed a fake. Each
// Seam belongs to an App (its desktop facilities and its banners' server):
//
//   app.desktop.opener.get()->open(...);                  // callers
//   app.desktop.opener.install(my_fake);                  // tests
//   ScopedFake fake(app.banners.server, my_fake);         // tests, undone at scope end
//
// get() and install() are thread-safe; the object returned by get() stays
// alive while the caller holds it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include "base/mutex.h"

#include "base/thread_annotations.h"

namespace zentrel::platform {

template <class Facility>
class Seam {
 public:
  using Factory = std::function<std::shared_ptr<Facility>()>;
  explicit Seam(Factory make_real) : make_real_(std::move(make_real)) {}

  // The installed fake, else the real implementation (made on first use).
  std::shared_ptr<Facility> get() const {
    MutexLock lock(mu_);
    if (!current_) current_ = make_real_();
    return current_;
  }

  // Installs `impl`; nullptr goes back to the real implementation.
  void install(std::shared_ptr<Facility> impl) {
    MutexLock lock(mu_);
    current_ = std::move(impl);
  }

 private:
  const Factory make_real_;  // constant after construction
  mutable Mutex mu_;
  mutable std::shared_ptr<Facility> current_ GUARDED_BY(mu_);
};

// Installs a fake for the lifetime of a scope (tests).
template <class Facility>
class ScopedFake {
 public:
  ScopedFake(Seam<Facility>& seam, std::shared_ptr<Facility> fake) : seam_(seam) {
    seam_.install(std::move(fake));
  }
  ~ScopedFake() { seam_.install(nullptr); }
  ScopedFake(const ScopedFake&) = delete;
  ScopedFake& operator=(const ScopedFake&) = delete;

 private:
  Seam<Facility>& seam_;
};

}  // namespace zentrel::platform
