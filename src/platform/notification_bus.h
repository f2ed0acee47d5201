// Desktop notifications: the freedesktop notification server
// (org.freedesktop.Notifications) on the session bus.
//
// Banners are shown only when a server answers; the permission answer is
// "granted" when one does and "denied" otherwise (Linux has no prompt, and
// no stored answer: a server started after us, at login, is asked again). A
// banner's summary is its title; its body is the subtitle and the body on
// two lines. Every banner offers the "default" action, which servers invoke
// when the user clicks the banner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace zentrel::platform {

struct BannerContent {
  // Our name for the banner; posting again under the same identifier
  // replaces the banner still shown.
  std::string identifier;
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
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
  // The identifier of the clicked banner.
  using ClickHandler = std::function<void(const std::string& identifier)>;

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
