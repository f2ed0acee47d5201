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

// "2024-05-01-140503" (and "… (2)") as "2024-05-01 14:05"; other names as
// they are.
std::string clip_time_text(const std::string& folder_name) {
  const auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (i >= folder_name.size() || folder_name[i] < '0' || folder_name[i] > '9') return false;
    return true;
  };
  const bool dated = folder_name.size() >= 17 && digits(0, 4) && folder_name[4] == '-' &&
                     digits(5, 2) && folder_name[7] == '-' && digits(8, 2) &&
                     folder_name[10] == '-' && digits(11, 6) &&
                     (folder_name.size() == 17 || folder_name[17] == ' ');
  if (!dated) return folder_name;
  return fmt::format("{} {}:{}", folder_name.substr(0, 10), folder_name.substr(11, 2),
                     folder_name.substr(13, 2));
}

}  // namespace

std::string clip_saved_body(const fs::path& clip, std::string_view game_name) {
  const std::optional<fs::path> folder = parent_of(clip);
  const std::string name = utf8_file_name(clip);
  if (name != "landscape.mp4" && name != "vertical.mp4") return name;
  const std::string when = folder ? clip_time_text(utf8_file_name(*folder)) : std::string();
  std::string game(texts::kUnknownGame);
  if (!game_name.empty()) {
    game = std::string(game_name);
  } else if (folder) {
    if (auto game_folder = parent_of(*folder)) {
      std::string game_name = utf8_file_name(*game_folder);
      // "_unsorted" holds clips of places whose game is unknown.
      if (!game_name.empty() && game_name != "_unsorted") game = std::move(game_name);
    }
  }
  if (when.empty()) return game;
  return fmt::format(texts::kClipSavedBody, game, when);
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

void Banners::post(const Posting& posting, std::function<void()> then) {
  spdlog::info("notify → {}: {}", posting.summary, posting.body);
  platform::BannerContent banner{
      .identifier = posting.identifier ? *posting.identifier : generate_identifier(),
      .summary = posting.summary,
      .body = posting.body,
      .image = posting.image};
  if (posting.clip) {
    click_targets_.insert(banner.identifier, *posting.clip);
    banner.actions = {{std::string(platform::kDefaultAction), std::string(texts::kShowInFolder)},
                      {std::string(kPlayAction), std::string(texts::kPlay)}};
  } else if (banner.identifier == kUpdateAvailableIdentifier) {
    banner.actions = {{std::string(platform::kDefaultAction), std::string(texts::kUpdateDetails)}};
  }
  // Handed over without waiting: a stalled server must not stall the sender
  // (the Controller's loops, the clip worker, the queue flush).
  server.get()->post(banner, [then = std::move(then)](Result<void> posted) {
    if (!posted) spdlog::warn("notification delivery error: {}", posted.error().chain());
    if (then) then();
  });
}

void Banners::show(const Posting& posting) {
  if (posting.status && !status_shown()) {
    spdlog::debug("notification left out (status banners are off): {}", posting.summary);
    return;
  }
  post(posting, nullptr);
}

void Banners::send(const texts::Banner& banner) {
  show({.summary = std::string(banner.summary),
        .body = std::string(banner.body),
        .status = banner.status});
}

bool Banners::already_running(std::chrono::milliseconds limit) {
  struct Delivery {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto delivery = std::make_shared<Delivery>();
  post({.summary = std::string(texts::kAlreadyRunning.summary),
        .body = std::string(texts::kAlreadyRunning.body)},
       [delivery] {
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
  show({.summary = std::string(texts::kUpdateAvailable.summary),
        .body = fmt::format(fmt::runtime(texts::kUpdateAvailable.body), version),
        .identifier = std::string(kUpdateAvailableIdentifier)});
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

void NotificationDelegate::on_action_invoked(const std::string& identifier,
                                                const std::string& action) {
  if (identifier == kUpdateAvailableIdentifier) {
    // The update bridge runs on the main thread's timer, never inside a click.
    spdlog::info("notification click: queueing an update check");
    requests_.request_update_check();
    return;
  }
  auto path = targets_.take(identifier);
  if (!path) return;
  if (action == kPlayAction) {
    spdlog::info("notification action: playing {}", utf8::lossy(path->string()));
    // The desktop's handler of the file: its video player.
    if (auto opened = opener_.get()->open(path->native(), nullptr); !opened)
      spdlog::warn("notification action: cannot play {}: {}", utf8::lossy(path->string()),
                   opened.error().chain());
    return;
  }
  spdlog::info("notification click: revealing {}", utf8::lossy(path->string()));
  // Returns at once: the file manager may be slow or run in the foreground.
  opener_.get()->reveal(*path, {});
}

void Banners::install_delegate(MainThreadRequests& requests,
                               const platform::Seam<platform::Opener>& opener) {
  auto delegate = std::make_shared<NotificationDelegate>(click_targets_, requests, opener);
  server.get()->set_click_handler(
      [delegate](const std::string& identifier, const std::string& action) {
        delegate->on_action_invoked(identifier, action);
      });
}

}  // namespace notify
}  // namespace zentrel
