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
  // Outside a bundle (a bare build) there is no framework folder either.
  const fs::path bundle = platform::main_bundle_path().value_or(fs::path("/nonexistent"));
  init_from_bundle(std::move(notifier), bundle);
}

void Updater::init_from_bundle(std::shared_ptr<Notifier> notifier, const fs::path& bundle) {
  if (controller_) return;
  notifier_.set(std::move(notifier));
  const std::string path = bundle.string() + "/Contents/Frameworks/Sparkle.framework";
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) {
    spdlog::info(
        "Sparkle.framework not found at {} — auto-update disabled (expected for dev / "
        "qa-sandbox builds)",
        path);
    return;
  }
  auto framework = platform::FrameworkBundle::with_path(path);
  if (!framework) {
    spdlog::warn("NSBundle bundleWithPath returned nil for {}", path);
    return;
  }
  if (auto loaded = framework->load(); !loaded) {
    spdlog::warn("NSBundle load failed for Sparkle.framework — auto-update disabled");
    spdlog::debug("framework load: {}", loaded.error().chain());
    return;
  }
  const auto* cls =
      static_cast<const ZentrelUpdaterControllerClass*>(framework->class_named(kControllerClass));
  if (!cls || !cls->init_with_starting_updater || !cls->check_for_updates) {
    spdlog::warn(
        "Sparkle loaded but SPUStandardUpdaterController not found — skipping auto-update setup");
    return;
  }
  void* instance = cls->init_with_starting_updater(true, nullptr, &delegate_);
  if (!instance) {
    spdlog::warn("SPUStandardUpdaterController init returned nil — auto-update disabled");
    return;
  }
  spdlog::info("Sparkle updater initialized — scheduled checks active");
  controller_ = Controller{.cls = cls, .instance = instance};
}

void Updater::check_for_updates_now() {
  if (!controller_) {
    spdlog::info("Check for Updates pressed but Sparkle isn't loaded (dev build?)");
    return;
  }
  controller_->cls->check_for_updates(controller_->instance, nullptr);
}

}  // namespace zentrel::updater
