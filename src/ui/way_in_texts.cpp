#include "ui/way_in_texts.h"

#include <fmt/format.h>

namespace zentrel::way_in {
namespace {

bool is_gnome(const platform::DesktopOffers& offers) { return offers.desktop_name == "GNOME"; }

// Where the desktop keeps its own shortcuts, as its settings name them.
std::string_view shortcut_settings(const platform::DesktopOffers& offers) {
  if (is_gnome(offers))
    return "Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts";
  if (offers.desktop_name == "KDE") return "System Settings → Shortcuts → Custom Shortcuts";
  return "your desktop's keyboard shortcut settings";
}

std::string extension_hint(const platform::DesktopOffers& offers) {
  if (offers.tray || !is_gnome(offers)) return "";
  return fmt::format(" For an icon in the top bar, turn on GNOME's extension \"{}\".",
                     kAppIndicatorExtension);
}

}  // namespace

Texts texts_for(const platform::DesktopOffers& offers, std::string_view clip_key,
                uint32_t clip_seconds) {
  Texts t;
  if (offers.tray) {
    t.find_me =
        "Look for the ○ (open circle) in your panel's tray — that's me. It turns into ● while I "
        "record.";
    t.use = "Click the tray icon to see clips, change settings, or quit.";
    t.clips_shown_in = "the menu";
    t.banner_subtitle = "Running in the panel's tray";
    t.banner_body =
        "Click Zentrel's icon in the panel's tray (○ while idle, ● while recording) to clip, see "
        "status, or quit.";
    t.choose_again = "open the tray menu and pick \"Choose what to record…\"";
  } else {
    t.find_me =
        "Your desktop shows no tray icons, so I live in a small Zentrel window instead. Closing "
        "it keeps me running: open Zentrel from your application menu to bring it back." +
        extension_hint(offers);
    t.use = "Use the Zentrel window to save clips, see recent ones, change settings, or quit.";
    t.clips_shown_in = "the Zentrel window";
    t.banner_subtitle = "Running in the Zentrel window";
    t.banner_body =
        "This desktop has no tray: open Zentrel from the application menu to clip, see status, "
        "or quit." +
        extension_hint(offers);
    t.choose_again = "open Zentrel from the application menu and pick \"Choose what to record…\"";
  }
  if (offers.global_shortcuts)
    t.clip_key = fmt::format("Press {} in Roblox anytime to save the last {} seconds as a clip.",
                             clip_key, clip_seconds);
  else
    t.clip_key = fmt::format(
        "This desktop passes no keys to Zentrel while Roblox is in front, so give it one: in {} "
        "add a shortcut that runs `zentrel --clip short` (the last {} seconds), and another for "
        "`zentrel --clip long`.",
        shortcut_settings(offers), clip_seconds);
  return t;
}

std::string declined_body(const platform::DesktopOffers& offers, std::string_view detail) {
  return fmt::format("{}. To record, {}.", detail, texts_for(offers, "", 0).choose_again);
}

void Found::set(const platform::DesktopOffers& offers) {
  MutexLock lock(mu_);
  offers_ = offers;
}

std::optional<platform::DesktopOffers> Found::get() const {
  MutexLock lock(mu_);
  return offers_;
}

Found& found() {
  static auto* const kept = new Found;  // never destroyed: banners may be told until exit
  return *kept;
}

}  // namespace zentrel::way_in
