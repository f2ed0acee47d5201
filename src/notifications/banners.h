// Posting banners to the desktop and handling clicks on them.
//
// A "Clip saved" banner remembers its clip file: clicking it or its "Show in
// folder" action shows the file in the file manager, its "Play" action opens
// it in the desktop's video player. Clicking the "Update available" banner
// asks the tray for an update check. Other banners offer no action.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/recent_map.h"
#include "handoff/requests.h"
#include "notifications/texts.h"
#include "platform/notification_bus.h"
#include "platform/opener.h"
#include "platform/seam.h"

namespace zentrel {

class Notifier;

namespace click_targets {

// Identifier of a posted banner → the file its click reveals. Entries are
// removed by the click that uses them; only the newest kCapacity are kept
// (banners long gone from the screen are rarely clicked). Thread-safe.
class ClickTargets {
 public:
  static constexpr size_t kCapacity = 100;

  ClickTargets() = default;
  ClickTargets(const ClickTargets&) = delete;
  ClickTargets& operator=(const ClickTargets&) = delete;

  // Adds or replaces the entry of `identifier`.
  void insert(const std::string& identifier, std::filesystem::path path);
  // Removes and returns the entry of `identifier`, if any.
  std::optional<std::filesystem::path> take(const std::string& identifier);

 private:
  Mutex mu_;
  RecentMap<std::string, std::filesystem::path> entries_ GUARDED_BY(mu_){kCapacity};
};

}  // namespace click_targets

namespace notify {

// The fixed identifier of the update banner: a newer one replaces an older
// one still shown.
inline constexpr std::string_view kUpdateAvailableIdentifier = "update-available";
// The action of a clip banner that plays the clip.
inline constexpr std::string_view kPlayAction = "play";

// One banner to post.
struct Posting {
  std::string summary;  // the headline
  std::string body;     // the detail, plain text
  // Only tells what goes on: dropped while status banners are off.
  bool status = false;
  // A saved clip: the click and "Show in folder" reveal it, "Play" opens it.
  std::optional<std::filesystem::path> clip;
  std::optional<std::filesystem::path> image;  // the clip's thumbnail
  // None: a fresh one (the banner replaces none shown).
  std::optional<std::string> identifier;
};

// Receives clicks on our banners.
class NotificationDelegate {
 public:
  // Files are found in `targets` and revealed through `opener`; update
  // checks are asked for through `requests`. All three outlive this.
  NotificationDelegate(click_targets::ClickTargets& targets, MainThreadRequests& requests,
                       const platform::Seam<platform::Opener>& opener)
      : targets_(targets), requests_(requests), opener_(opener) {}
  // Action `action` invoked on the banner posted as `identifier`. Runs on
  // the main thread; hands the file to the file manager or the player
  // without waiting for it.
  void on_action_invoked(const std::string& identifier, const std::string& action);

 private:
  click_targets::ClickTargets& targets_;
  MainThreadRequests& requests_;
  const platform::Seam<platform::Opener>& opener_;
};

// The banners of one App: the desktop's notification server they go to and
// the files their clicks reveal. Thread-safe.
class Banners {
 public:
  Banners() = default;
  Banners(const Banners&) = delete;
  Banners& operator=(const Banners&) = delete;

  // The desktop's notification server (the real one unless a test
  // installed its own).
  platform::Seam<platform::Notifications> server{platform::make_dbus_notifications};

  // Asks the desktop whether banners can be shown and applies the answer to
  // `notifier` (logged at INFO). Returns at once; the answer arrives on
  // another thread. When no notification server answers yet, the denial is
  // logged but the notifier keeps holding banners, and the answer is applied
  // when a server answers later. Call once, on the main thread, right after
  // creating the Notifier.
  void request_authorization(std::shared_ptr<Notifier> notifier);

  // Routes banner clicks to a new delegate, which the notification facility
  // keeps. Call once, on the main thread, after request_authorization;
  // `requests` and `opener` outlive this.
  void install_delegate(MainThreadRequests& requests,
                        const platform::Seam<platform::Opener>& opener);

  // Whether status banners go out: asked as each one does. Unset: they do.
  // Set once, before the first banner.
  void set_status_filter(std::function<bool()> shown) { status_shown_ = std::move(shown); }
  // Whether status banners go out now. Any thread.
  bool status_shown() const { return !status_shown_ || status_shown_(); }

  // Posts a banner without waiting for the server, unless it is a status
  // banner while those are off (logged at DEBUG). Logs INFO "notify →
  // {summary}: {body}". Failures are logged at WARN (later, from the poster
  // thread) and not reported. Any thread.
  void show(const Posting& posting);

  // Posts one banner of the texts table without a click target. Any thread.
  void send(const texts::Banner& banner);

  // The banner of a second launch, which exits right after: waits until the
  // notification server has it (or refused it), at most `limit`. Returns
  // whether it got there in time.
  bool already_running(std::chrono::milliseconds limit);

  // The banner announcing version `version`.
  void send_update_available(std::string_view version);

  // The files the posted banners' clicks reveal.
  click_targets::ClickTargets& click_targets() { return click_targets_; }

 private:
  // Posts without waiting; `then` (if any) runs once the server answered.
  void post(const Posting& posting, std::function<void()> then);

  click_targets::ClickTargets click_targets_;
  std::function<bool()> status_shown_;
};

// The body of the "Clip saved" banner for clip file `clip`, no path in it.
// For "landscape.mp4" and "vertical.mp4" it is "{game} · {when}": the game
// folder's name ("Roblox" for one that is missing, empty, "_unsorted" or not
// UTF-8) unless `game` names the game, and the clip folder's date and time
// as "YYYY-MM-DD HH:MM" (a folder named otherwise as it is, left out with its
// separator when empty or not UTF-8); for other files it is the file name.
// Pure.
std::string clip_saved_body(const std::filesystem::path& clip, std::string_view game = {});

// "zentrel-{pid}-{nanos}" with the wall clock in nanoseconds since the UNIX
// epoch; distinct on every call within the process. Thread-safe.
std::string generate_identifier();

}  // namespace notify

}  // namespace zentrel
