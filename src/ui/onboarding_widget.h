// The welcome window's widget. Closing it, by its button, Return or the
// close box, records seen_onboarding in config.toml.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <QWidget>

#include "config/config.h"
#include "platform/desktop_offers.h"

class QPushButton;

namespace zentrel::onboarding_window {

// The window's texts. Where Zentrel lives and how a key clips come from
// what the desktop offers (ui/way_in_texts.h).
inline constexpr std::string_view kTitle = "Welcome to Zentrel";
// where Zentrel lives, how a key clips, where clips show, clips folder, how to use it
inline constexpr std::string_view kBody =
    "{}\n\n{} Your clips show up in {}, and the files live in {}.\n\n{}";
// Under the body: the entry the first start writes; the checkbox's label and
// the page it is on (settings_model.h).
inline constexpr std::string_view kLoginNote =
    "Zentrel starts by itself when you log in. To stop that, untick “{}” in Settings → {}.";
// The sentence on clipping while another program holds the key: how to
// clip instead (notify::how_to_clip), the clip seconds.
inline constexpr std::string_view kClipKeyTaken = "{} to save the last {} seconds as a clip.";
inline constexpr std::string_view kGotIt = "Got it";

// The body text; `clips_folder` is the default clips folder as the user
// would write it (e.g. "~/Videos/Roblox Clips").
// The short clip's key and length as configured; `offers` what the desktop
// offers (by default a tray and keys that reach us); with `key_taken`,
// another program holds the key.
std::string body_text(const std::string& clips_folder, std::string_view clip_key = "F10",
                      uint32_t clip_seconds = 30, const platform::DesktopOffers* offers = nullptr,
                      bool key_taken = false);

// The note about starting at login.
std::string login_note_text();

class OnboardingWindow : public QWidget {
 public:
  // Reads and marks `config` (which outlives the window); worded for
  // `offers` (by default a tray and keys that reach us); `key_taken`:
  // another program holds the short clip's key.
  explicit OnboardingWindow(const ConfigStore& config,
                            const platform::DesktopOffers* offers = nullptr,
                            bool key_taken = false);
  // Shows the window, raised and focused.
  void present();
  QPushButton* got_it() const { return got_it_; }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  const ConfigStore& config_;
  const bool key_taken_;
  QPushButton* got_it_ = nullptr;
};

}  // namespace zentrel::onboarding_window
