// Fakes of platform facilities several suites need: screen access the test
// grants or refuses, and a process list the test edits. Thread-safe.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// Processes as the platform reports them, for FakeApps::set.
inline platform::RunningApp client_process(platform::ClientKind kind) {
  return {.client = kind,
          .executable = kind == platform::ClientKind::kPlayer ? "RobloxPlayer" : "RobloxStudio"};
}
inline platform::RunningApp player_process() {
  return client_process(platform::ClientKind::kPlayer);
}
inline platform::RunningApp studio_process() {
  return client_process(platform::ClientKind::kStudio);
}
// A process of a flatpak sandbox, the game or not.
inline platform::RunningApp sandboxed_process(std::string flatpak_id, std::string executable,
                                              std::optional<platform::ClientKind> client = {}) {
  return {.client = client, .sandbox = std::move(flatpak_id), .executable = std::move(executable)};
}
// Any other program.
inline platform::RunningApp other_process(std::string executable) {
  return {.executable = std::move(executable)};
}

// A process list the test edits; notifications are fired by the test.
class FakeApps : public platform::RunningApps {
 public:
  // These processes; those without a pid get one from 100 up.
  void set(std::vector<platform::RunningApp> apps) {
    MutexLock lock(mu_);
    pid_t pid = 100;
    for (auto& app : apps)
      if (app.pid == 0) app.pid = pid++;
    apps_ = std::move(apps);
  }
  std::vector<platform::RunningApp> running_applications() override {
    MutexLock lock(mu_);
    return apps_;
  }
  void add_observer(platform::ProcessEvent event, Handler handler) override {
    MutexLock lock(mu_);
    handlers_[event].push_back(std::move(handler));
  }
  void fire(platform::ProcessEvent event) {
    std::vector<Handler> handlers;
    {
      MutexLock lock(mu_);
      handlers = handlers_[event];
    }
    for (auto& handler : handlers) handler();
  }

 private:
  Mutex mu_;
  std::vector<platform::RunningApp> apps_ GUARDED_BY(mu_);
  std::map<platform::ProcessEvent, std::vector<Handler>> handlers_ GUARDED_BY(mu_);
};

}  // namespace zentrel::testing
