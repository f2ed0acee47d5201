#include "game/roblox_observer.h"

#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "game/client_names.h"
#include "platform/running_apps.h"

namespace zentrel::roblox_observer {
namespace {

// ASCII lower-casing gives the same verdict as full Unicode lower-casing
// here: the only non-ASCII letter whose lower case is ASCII is the Kelvin
// sign (to "k"), and neither identifier contains a "k".
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

struct Clients {
  bool player = false;
  bool studio = false;
  std::vector<int64_t> pids;
};

Clients scan_clients() {
  client_names::install();
  Clients found;
  for (const auto& app : platform::running_apps_seam().get()->running_applications()) {
    if (!app.bundle_identifier) continue;
    std::string id = lower_ascii(*app.bundle_identifier);
    const bool player = id == client_names::kPlayerBundleId;
    const bool studio = id == client_names::kStudioBundleId;
    if (!player && !studio) continue;
    found.player |= player;
    found.studio |= studio;
    found.pids.push_back(app.pid);
    found.pids.insert(found.pids.end(), app.namespace_pids.begin(), app.namespace_pids.end());
  }
  return found;
}

struct Pids {
  Mutex mu;
  std::vector<int64_t> pids GUARDED_BY(mu);
};

Pids& last_pids() {
  static Pids pids;
  return pids;
}

// The full answer of a scan; STUDIO_ALONE and the pids are stored here,
// ROBLOX_RUNNING by the callers that log its changes.
bool scan_and_store() {
  Clients found = scan_clients();
  STUDIO_ALONE.store(found.studio && !found.player);
  {
    Pids& last = last_pids();
    MutexLock lock(last.mu);
    last.pids = std::move(found.pids);
  }
  return found.player || found.studio;
}

}  // namespace

std::atomic<bool> ROBLOX_RUNNING{false};
std::atomic<bool> STUDIO_ALONE{false};

std::vector<int64_t> game_pids() {
  Pids& last = last_pids();
  MutexLock lock(last.mu);
  return last.pids;
}

bool scan_for_roblox() {
  const Clients found = scan_clients();
  return found.player || found.studio;
}

bool refresh_state(std::string_view source) {
  bool old_value = ROBLOX_RUNNING.load();
  bool new_value = scan_and_store();
  if (old_value == new_value) return new_value;
  spdlog::info("roblox state transition ({}): {} → {}", source, old_value, new_value);
  ROBLOX_RUNNING.store(new_value);
  return new_value;
}

RobloxObserver* RobloxObserver::install() {
  ROBLOX_RUNNING.store(scan_and_store());
  // One instance for the process, never released: the subscriptions keep
  // only a plain pointer to it.
  static RobloxObserver* const observer = new RobloxObserver();
  auto apps = platform::running_apps_seam().get();
  apps->add_observer(platform::WorkspaceEvent::kDidLaunch,
                     [](const std::string&) { observer->on_application_launched(); });
  apps->add_observer(platform::WorkspaceEvent::kDidTerminate,
                     [](const std::string&) { observer->on_application_terminated(); });
  spdlog::info("nsworkspace observer installed (initial ROBLOX_RUNNING={})", ROBLOX_RUNNING.load());
  return observer;
}

void RobloxObserver::on_application_launched() {
  spdlog::trace("nsworkspace launch selector fired");
  refresh_state("launch");
}

void RobloxObserver::on_application_terminated() {
  spdlog::trace("nsworkspace terminate selector fired");
  refresh_state("terminate");
}

}  // namespace zentrel::roblox_observer
