#include "notifications/banners.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/utf8.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "notifications/queue.h"
#include "notifications/texts.h"
#include "platform/notification_bus.h"
#include "platform/opener.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace click_targets {

void ClickTargets::insert(const std::string& identifier, fs::path path) {
  MutexLock lock(mu_);
  entries_.insert_or_assign(identifier, std::move(path));
}

std::optional<fs::path> ClickTargets::take(const std::string& identifier) {
  MutexLock lock(mu_);
  return entries_.take(identifier);
}

}  // namespace click_targets

namespace notify {
namespace {

// The last component of `p` as UTF-8, empty when missing or not UTF-8.
std::string utf8_file_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return utf8::is_valid(name) ? name : std::string();
}

// The folder that holds `p`; none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.relative_path().empty()) return std::nullopt;
  return p.parent_path();
}

}  // namespace

ClipSavedTexts clip_saved_body(const fs::path& clip) {
  ClipSavedTexts texts;
  const std::optional<fs::path> folder = parent_of(clip);
  if (folder) texts.subtitle = utf8::lossy(folder->string());
  const std::string name = utf8_file_name(clip);
  if (name != "landscape.mp4" && name != "vertical.mp4") {
    texts.body = name;
    return texts;
  }
  const std::string folder_name = folder ? utf8_file_name(*folder) : std::string();
  std::optional<std::string> game;
  if (folder) {
    if (auto game_folder = parent_of(*folder)) {
      std::string game_name = utf8_file_name(*game_folder);
      // "_unsorted" holds clips of places whose game is unknown.
      if (!game_name.empty() && game_name != "_unsorted") game = std::move(game_name);
    }
  }
  if (game && !folder_name.empty())
    texts.body = *game + " · " + folder_name;
  else if (game)
    texts.body = *game;
  else
    texts.body = folder_name;
  return texts;
}

std::string generate_identifier() {
  static std::atomic<uint64_t> last_nanos{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint64_t nanos =
      since_epoch.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // A coarse or stepped-back clock could repeat a value, and a repeated
  // identifier would replace an earlier banner and its click target.
  uint64_t previous = last_nanos.load();
  do {
    if (nanos <= previous) nanos = previous + 1;
  } while (!last_nanos.compare_exchange_weak(previous, nanos));
  return fmt::format("zentrel-{}-{}", ::getpid(), nanos);
}

void Banners::post(const std::string& title, const std::optional<std::string>& subtitle,
                   const std::string& body, const std::optional<fs::path>& click_target,
                   const std::optional<std::string>& identifier, std::function<void()> then) {
  spdlog::info("notify → {}: {}", title, body);
  platform::BannerContent banner{.identifier = identifier ? *identifier : generate_identifier(),
                                 .title = title,
                                 .subtitle = subtitle,
                                 .body = body};
  if (click_target) click_targets_.insert(banner.identifier, *click_target);
  // Handed over without waiting: a stalled server must not stall the sender
  // (the Controller's loops, the clip worker, the queue flush).
  server.get()->post(banner, [then = std::move(then)](Result<void> posted) {
    if (!posted) spdlog::warn("notification delivery error: {}", posted.error().chain());
    if (then) then();
  });
}

void Banners::send_internal(const std::string& title, const std::optional<std::string>& subtitle,
                            const std::string& body, const std::optional<fs::path>& click_target,
                            const std::optional<std::string>& identifier) {
  post(title, subtitle, body, click_target, identifier, nullptr);
}

void Banners::send(const texts::Banner& banner) {
  send_internal(std::string(texts::kTitle), std::string(banner.subtitle), std::string(banner.body));
}

bool Banners::already_running(std::chrono::milliseconds limit) {
  struct Delivery {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto delivery = std::make_shared<Delivery>();
  post(std::string(texts::kTitle), std::string(texts::kAlreadyRunning.subtitle),
       std::string(texts::kAlreadyRunning.body), std::nullopt, std::nullopt, [delivery] {
         {
           MutexLock lock(delivery->mu);
           delivery->done = true;
         }
         delivery->cv.notify_all();
       });
  MutexLock lock(delivery->mu);
  return delivery->cv.wait_for(delivery->mu, limit, [&] {
    delivery->mu.assert_held();
    return delivery->done;
  });
}

void Banners::send_update_available(std::string_view version) {
  send_internal(std::string(texts::kTitle), std::string(texts::kUpdateAvailable.subtitle),
                fmt::format(texts::kUpdateAvailable.body, version), std::nullopt,
                std::string(kUpdateAvailableIdentifier));
}

void Banners::request_authorization(std::shared_ptr<Notifier> notifier) {
  server.get()->request_authorization(
      [notifier = std::move(notifier)](bool granted, const std::optional<std::string>& error,
                                       bool will_ask_again) {
        if (granted) {
          spdlog::info("notification authorization granted");
        } else if (error) {
          spdlog::info(
              "notifications denied ({}) — clip feedback still appears via the tray icon's ✓/✗ "
              "flash. For banners, run a notification service (most desktops start one) and check "
              "that the desktop's notification settings do not mute Zentrel.",
              *error);
        } else {
          spdlog::info(
              "notifications denied by user — clip feedback still appears via the tray icon's "
              "✓/✗ flash");
        }
        // No server yet (we may start at login before it): banners keep
        // waiting in the queue and go out once one answers.
        if (!granted && will_ask_again) return;
        notifier->apply_authorization(granted);
      });
}

void NotificationDelegate::on_action_invoked(const std::string& identifier) {
  if (identifier == kUpdateAvailableIdentifier) {
    // The update bridge runs on the main thread's timer, never inside a click.
    spdlog::info("notification click: queueing an update check");
    requests_.request_update_check();
    return;
  }
  auto path = targets_.take(identifier);
  if (!path) return;
  spdlog::info("notification click: revealing {}", utf8::lossy(path->string()));
  // Returns at once: the file manager may be slow or run in the foreground.
  opener_.get()->reveal(*path, {});
}

void Banners::install_delegate(MainThreadRequests& requests,
                               const platform::Seam<platform::Opener>& opener) {
  auto delegate = std::make_shared<NotificationDelegate>(click_targets_, requests, opener);
  server.get()->set_click_handler(
      [delegate](const std::string& identifier) { delegate->on_action_invoked(identifier); });
}

}  // namespace notify
}  // namespace zentrel
