// Desktop notifications: the freedesktop notification server
// (org.freedesktop.Notifications) on the session bus.
//
// Banners are shown only when a server answers; the permission answer is
// "granted" when one does and "denied" otherwise (Linux has no prompt). A
// banner's summary is its title; its body is the subtitle and the body on
// two lines. Every banner offers the "default" action, which servers invoke
// when the user clicks the banner.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/seam.h"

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
  // granted, and for a denial the reason when there is one.
  using AuthorizationHandler =
      std::function<void(bool granted, const std::optional<std::string>& error)>;
  // The identifier of the clicked banner.
  using ClickHandler = std::function<void(const std::string& identifier)>;

  virtual ~Notifications() = default;

  // Asks whether banners can be shown. Returns at once; `done` runs once,
  // later, on another thread. Call on the main thread.
  virtual void request_authorization(AuthorizationHandler done) = 0;

  // Installs the handler for clicks on banners posted by this process; it
  // runs on the main thread's event loop. A second call replaces the first.
  // Thread-safe.
  virtual void set_click_handler(ClickHandler on_click) = 0;

  // Shows a banner. Blocks until the server took it (at most a few seconds).
  // Errors carry the server's or the bus's description. Thread-safe.
  virtual Result<void> post(const BannerContent& banner) = 0;
};

// The real implementation talks to the session bus named by the environment
// at first use.
Seam<Notifications>& notifications_seam();

}  // namespace zentrel::platform
