// Requests through which any thread asks the main thread to open the
// settings window or to check for updates.
//
// Any thread makes them; the tray's one-second timer on the main thread takes
// them. Making a request never blocks.
#pragma once

#include <atomic>

namespace zentrel {

class MainThreadRequests {
 public:
  // The settings window is asked for (the Controller's OpenSettings).
  void request_settings() { settings_.store(true); }
  // Reads and clears the request in one step: true at most once per request,
  // however often it was made before.
  bool take_settings_request() { return settings_.exchange(false); }

  // An update check is asked for (the menu's "Check for Updates…", a click
  // on the update banner).
  void request_update_check() { update_check_.store(true); }
  // Clears the request if made, in one compare-and-exchange; true when this
  // call cleared it. A request made while the check runs stays for the next.
  bool take_update_check_request() {
    bool expected = true;
    return update_check_.compare_exchange_strong(expected, false);
  }
  // Whether an update check waits to be taken.
  bool update_check_requested() const { return update_check_.load(); }

 private:
  std::atomic<bool> settings_{false};
  std::atomic<bool> update_check_{false};
};

}  // namespace zentrel
