// The sentences that tell a player how to reach Zentrel on this desktop:
// where it lives (the tray, or the Zentrel window where no panel shows
// status items), how a key makes a clip (the configured key, or the
// desktop's own shortcut settings running "zentrel --clip short" where no
// key reaches us), and on GNOME without a tray the extension that adds one.
// Chosen from what was detected (platform::DesktopOffers), in one place, for
// the welcome window and the banners alike. Pure, but for the offers the
// tray found at start (found()), kept for banners told later. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/desktop_offers.h"

namespace zentrel::way_in {

// The name GNOME's extension site and package give the tray extension.
inline constexpr std::string_view kAppIndicatorExtension =
    "AppIndicator and KStatusNotifierItem Support";

struct Texts {
  std::string find_me;          // where Zentrel lives (the welcome window's opening)
  std::string clip_key;         // how a key saves the last `clip_seconds`
  std::string use;              // what to open to see clips, change settings or quit
  std::string clips_shown_in;   // "the menu", "the Zentrel window"
  std::string banner_subtitle;  // the welcome banner
  std::string banner_body;
  std::string choose_again;  // how to reach "Choose what to record…" (a clause)
};

// The texts for `offers`; `clip_key` is the short clip's key as shown
// ("F10"), `clip_seconds` its length.
Texts texts_for(const platform::DesktopOffers& offers, std::string_view clip_key,
                uint32_t clip_seconds);

// The body of the banner for a portal that refused (`detail`, what it said)
// on a desktop that offers `offers`: how to choose again.
std::string declined_body(const platform::DesktopOffers& offers, std::string_view detail);

// The offers the tray found once it knew whether a panel shows it; unset
// before. Any thread.
class Found {
 public:
  void set(const platform::DesktopOffers& offers);
  std::optional<platform::DesktopOffers> get() const;

 private:
  mutable Mutex mu_;
  std::optional<platform::DesktopOffers> offers_ GUARDED_BY(mu_);
};
// The program's.
Found& found();

// What a desktop with a tray and working keys offers: the texts the program
// used before it looked.
inline const platform::DesktopOffers kTrayAndKeys{
    .tray = true, .global_shortcuts = true, .wayland = false, .desktop_name = ""};

}  // namespace zentrel::way_in
