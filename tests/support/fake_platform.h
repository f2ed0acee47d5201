// Fakes of platform facilities several suites need: screen access the test
// grants or refuses, and a process list the test edits. Thread-safe.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/running_apps.h"
#include "platform/screen_access.h"

namespace zentrel::testing {

// Access as `granted` says; a request grants it when `grant_on_request`.
class FakeScreenAccess : public platform::ScreenAccess {
 public:
  explicit FakeScreenAccess(bool granted = true, bool grant_on_request = false)
      : granted(granted), grant_on_request_(grant_on_request) {}
  bool available() override { return granted.load(); }
  bool request() override {
    ++requests;
    if (grant_on_request_) granted.store(true);
    return granted.load();
  }

  std::atomic<bool> granted;
  std::atomic<int> requests{0};

 private:
  const bool grant_on_request_;
};

// A process list the test edits; notifications are fired by the test.
class FakeApps : public platform::RunningApps {
 public:
  // Processes with these identities (none: unnamed), pids from 100 up.
  void set(std::vector<std::optional<std::string>> ids) {
    MutexLock lock(mu_);
    apps_.clear();
    pid_t pid = 100;
    for (auto& id : ids) apps_.push_back(platform::RunningApp{pid++, std::move(id)});
  }
  std::vector<platform::RunningApp> running_applications() override {
    MutexLock lock(mu_);
    return apps_;
  }
  void add_observer(platform::ProcessEvent event, Handler handler) override {
    MutexLock lock(mu_);
    handlers_[event].push_back(std::move(handler));
  }
  void fire(platform::ProcessEvent event, const std::string& id) {
    std::vector<Handler> handlers;
    {
      MutexLock lock(mu_);
      handlers = handlers_[event];
    }
    for (auto& handler : handlers) handler(id);
  }

 private:
  Mutex mu_;
  std::vector<platform::RunningApp> apps_ GUARDED_BY(mu_);
  std::map<platform::ProcessEvent, std::vector<Handler>> handlers_ GUARDED_BY(mu_);
};

}  // namespace zentrel::testing
