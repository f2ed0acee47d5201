#include "ui/updater.h"

#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/set_once.h"
#include "notifications/queue.h"
#include "platform/framework.h"
#include "platform/framework_abi.h"

namespace zentrel::updater {
namespace {
namespace fs = std::filesystem;

constexpr const char* kControllerClass = "SPUStandardUpdaterController";
// The framework's folder inside the frameworks folder.
constexpr const char* kFrameworkFolder = "Sparkle.framework";

// The user-driver delegate's entries; `self` is the Updater.
bool supports_gentle_scheduled_update_reminders(void*) { return true; }

void on_showing_update(void* self, bool, const ZentrelUpdateItem* update,
                       const ZentrelUpdateState* state) {
  static_cast<Updater*>(self)->will_handle_showing_update(update, state);
}

}  // namespace

Updater::Updater()
    : delegate_{
          .self = this,
          .supports_gentle_scheduled_update_reminders = &supports_gentle_scheduled_update_reminders,
          .standard_user_driver_will_handle_showing_update = &on_showing_update} {}

// Scheduled finds become our own banner; a check the user started shows the
// framework's window instead.
void Updater::will_handle_showing_update(const ZentrelUpdateItem* update,
                                         const ZentrelUpdateState* state) {
  if (!update || !state) return;
  if (state->user_initiated) return;
  std::string version =
      update->display_version_string ? update->display_version_string : "new version";
  if (auto notifier = notifier_.get(); notifier && *notifier) {
    (*notifier)->send(Notif{Notif::UpdateAvailable{std::move(version)}});
  } else {
    spdlog::info("update found but notifier not wired — banner skipped");
  }
}

void Updater::init(std::shared_ptr<Notifier> notifier) {
  // The program's path unreadable: a folder that holds nothing.
  init_from(std::move(notifier), platform::frameworks_dir().value_or(fs::path("/nonexistent")));
}

void Updater::init_from(std::shared_ptr<Notifier> notifier, const fs::path& frameworks) {
  if (controller_) return;
  notifier_.set(std::move(notifier));
  const fs::path path = frameworks / kFrameworkFolder;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) {
    spdlog::info("no update framework in {} — updates come from the package manager",
                 frameworks.string());
    return;
  }
  auto framework = platform::FrameworkBundle::with_path(path);
  if (!framework) {
    spdlog::warn("update framework {} is not a folder holding its library — updates off",
                 path.string());
    return;
  }
  if (auto loaded = framework->load(); !loaded) {
    spdlog::warn("update framework {} does not load — updates off", path.string());
    spdlog::debug("framework load: {}", loaded.error().chain());
    return;
  }
  const auto* cls =
      static_cast<const ZentrelUpdaterControllerClass*>(framework->class_named(kControllerClass));
  if (!cls || !cls->init_with_starting_updater || !cls->check_for_updates) {
    spdlog::warn("update framework {} has no {} — updates off", path.string(), kControllerClass);
    return;
  }
  void* instance = cls->init_with_starting_updater(true, nullptr, &delegate_);
  if (!instance) {
    spdlog::warn("the update framework's {} did not start — updates off", kControllerClass);
    return;
  }
  spdlog::info("update framework loaded from {} — scheduled checks active", frameworks.string());
  controller_ = Controller{.cls = cls, .instance = instance};
}

void Updater::check_for_updates_now() {
  if (!controller_) {
    spdlog::info("Check for Updates asked for, but no update framework is loaded");
    return;
  }
  controller_->cls->check_for_updates(controller_->instance, nullptr);
}

}  // namespace zentrel::updater
