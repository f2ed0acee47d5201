// Desktop notifications: the freedesktop notification server
// (org.freedesktop.Notifications) on the session bus.
//
// Banners are shown only when a server answers; the permission answer is
// "granted" when one does and "denied" otherwise (Linux has no prompt, and
// no stored answer: a server started after us, at login, is asked again). A
// banner is a summary (its headline), a plain-text body (escaped for servers
// that read markup), optionally an image (the "image-path" hint, as a file://
// URI) and its actions. The action keyed kDefaultAction is the one servers
// invoke when the user clicks the banner; servers that draw actions as
// buttons show the others beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrel::platform {

// The action a click on the banner invokes.
inline constexpr std::string_view kDefaultAction = "default";

struct BannerAction {
  std::string key;    // told back when invoked; kDefaultAction for the click
  std::string label;  // what a button shows
  bool operator==(const BannerAction&) const = default;
};

struct BannerContent {
  // Our name for the banner; posting again under the same identifier
  // replaces the banner still shown.
  std::string identifier;
  std::string summary;
  std::string body;
  // A picture for the banner (a clip's thumbnail), when there is one.
  std::optional<std::filesystem::path> image;
  // None: the banner offers no action, and clicking it only closes it.
  std::vector<BannerAction> actions;
};

class Notifications {
 public:
  // granted, and for a denial the reason when there is one. `will_ask_again`:
  // no server answered yet, and the question is asked again when one might
  // (a server takes the name on the bus, or every half minute).
  using AuthorizationHandler = std::function<void(
      bool granted, const std::optional<std::string>& error, bool will_ask_again)>;
  // The outcome of posting one banner.
  using PostHandler = std::function<void(Result<void>)>;
  // The identifier of the banner and the key of the action invoked on it.
  using ClickHandler =
      std::function<void(const std::string& identifier, const std::string& action)>;

  virtual ~Notifications() = default;

  // Asks whether banners can be shown. Returns at once; `done` runs later,
  // on another thread: once, or, after a denial with will_ask_again, once
  // more with granted when a server answers. Call on the main thread.
  virtual void request_authorization(AuthorizationHandler done) = 0;

  // Installs the handler for clicks on banners posted by this process; it
  // runs on the main thread's event loop. A second call replaces the first.
  // Thread-safe.
  virtual void set_click_handler(ClickHandler on_click) = 0;

  // Hands a banner over and returns at once: a server that is slow or
  // stopped holds up no sender. Banners go out in the order posted, from a
  // thread of the facility's own, where `done` (when given) receives the
  // outcome; errors carry the server's or the bus's description. While the
  // server does not answer, at most a few dozen banners wait (the oldest is
  // dropped with an error). Thread-safe.
  virtual void post(const BannerContent& banner, PostHandler done) = 0;
};

// The real implementation talks to the session bus named by the environment
// at first use. Every one made shares the process's bus connection, its
// click listener and its poster thread.
std::shared_ptr<Notifications> make_dbus_notifications();

}  // namespace zentrel::platform
