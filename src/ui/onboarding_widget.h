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

class QPushButton;

namespace zentrel::onboarding_window {

// The window's texts. The body names the icon as the tray draws it.
inline constexpr std::string_view kTitle = "Welcome to Zentrel";
// The sentence on clipping: the key, the clip seconds; the second while
// another program holds the key (see notify::how_to_clip).
inline constexpr std::string_view kClipByKey =
    "Press {} in Roblox anytime to save the last {} seconds as a clip.";
inline constexpr std::string_view kClipKeyTaken = "{} to save the last {} seconds as a clip.";
// the sentence on clipping, clips folder
inline constexpr std::string_view kBody =
    "Look for the ○ (open circle) in your panel's tray — that's me. It turns into ● while I "
    "record.\n\n"
    "{} Your clips show up in the menu, and the files live in {}.\n\n"
    "Click the tray icon to see clips, change settings, or quit.";
inline constexpr std::string_view kGotIt = "Got it";

// The body text; `clips_folder` is the default clips folder as the user
// would write it (e.g. "~/Videos/Roblox Clips").
// The short clip's key and length as configured.
// With `key_taken`, another program holds the key.
std::string body_text(const std::string& clips_folder, std::string_view clip_key = "F10",
                      uint32_t clip_seconds = 30, bool key_taken = false);

class OnboardingWindow : public QWidget {
 public:
  // Reads and marks `config` (which outlives the window); `key_taken`: another
  // program holds the short clip's key.
  explicit OnboardingWindow(const ConfigStore& config, bool key_taken = false);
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
