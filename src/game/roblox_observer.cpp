#include "game/roblox_observer.h"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/running_apps.h"

namespace zentrel::roblox_observer {
namespace {

struct Clients {
  bool player = false;
  bool studio = false;
  std::vector<int64_t> pids;
};

Clients scan_clients(platform::RunningApps& apps) {
  Clients found;
  for (const auto& app : apps.running_applications()) {
    if (!app.client) continue;
    found.player |= *app.client == platform::ClientKind::kPlayer;
    found.studio |= *app.client == platform::ClientKind::kStudio;
    found.pids.push_back(app.pid);
    found.pids.insert(found.pids.end(), app.namespace_pids.begin(), app.namespace_pids.end());
  }
  return found;
}

// The full answer of a scan; the studio flag and the pids are stored here,
// client_running by the callers that log its changes.
bool scan_and_store(GamePresence& game, platform::RunningApps& apps) {
  Clients found = scan_clients(apps);
  game.store_scan(found.studio && !found.player, std::move(found.pids));
  return found.player || found.studio;
}

}  // namespace

bool scan_for_roblox(platform::RunningApps& apps) {
  const Clients found = scan_clients(apps);
  return found.player || found.studio;
}

bool refresh_state(GamePresence& game, platform::RunningApps& apps, std::string_view source) {
  const bool old_value = game.client_running();
  const bool new_value = scan_and_store(game, apps);
  if (old_value == new_value) return new_value;
  spdlog::info("roblox state transition ({}): {} → {}", source, old_value, new_value);
  game.set_client_running(new_value);
  return new_value;
}

std::shared_ptr<RobloxObserver> RobloxObserver::install(GamePresence& game,
                                                        platform::RunningApps& apps) {
  game.set_client_running(scan_and_store(game, apps));
  std::shared_ptr<RobloxObserver> observer(new RobloxObserver(game, apps));
  apps.add_observer(platform::ProcessEvent::kStarted,
                    [observer] { observer->on_application_launched(); });
  apps.add_observer(platform::ProcessEvent::kExited,
                    [observer] { observer->on_application_terminated(); });
  spdlog::info("/proc watcher installed (initial ROBLOX_RUNNING={})", game.client_running());
  return observer;
}

void RobloxObserver::on_application_launched() {
  spdlog::trace("/proc watcher: a program started");
  refresh_state(game_, apps_, "launch");
}

void RobloxObserver::on_application_terminated() {
  spdlog::trace("/proc watcher: a program exited");
  refresh_state(game_, apps_, "terminate");
}

}  // namespace zentrel::roblox_observer
