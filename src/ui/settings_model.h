// The settings window's rules without its widgets: the tables that map
// controls to configuration values, the window's own copy of the
// configuration with apply_change, and the logo file steps.
//
// Main thread only, except SettingsState, whose copy has its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "ui/settings_deps.h"

namespace zentrel::settings_window {

inline constexpr std::string_view kWindowTitle = "Zentrel Settings";
inline constexpr std::string_view kCropTitle = "Crop to Roblox window";
inline constexpr std::string_view kCropTitleSck = "Crop to Roblox window (n/a under SCK)";
inline constexpr std::string_view kLogoSetText = "Custom logo set. New clips will use it.";
inline constexpr std::string_view kLogoClearedText = "Reverted to clean clips (no watermark).";
inline constexpr std::string_view kNotPngText = "Pick a PNG file (with alpha for transparency).";

// Page names, in order.
const std::vector<std::string>& page_names();

// Capture method pop-up: item 0 "ffmpeg-crop", item 1 "screen-capture-kit".
int method_index(CaptureMethodChoice method);
CaptureMethodChoice method_for_index(int index);
// "FfmpegCrop" or "ScreenCaptureKit", as change texts name the method.
std::string_view method_name(CaptureMethodChoice method);
// The crop checkbox's title and whether it is enabled under `method`.
std::string_view crop_title(CaptureMethodChoice method);
bool crop_enabled(CaptureMethodChoice method);

// Long clip pop-up: 60, 90, 120, 180 seconds; other lengths show item 0.
const std::vector<uint32_t>& long_clip_choices();
int long_clip_index(uint32_t seconds);
uint32_t long_clip_for_index(int index);        // 60 outside 0..3
std::string long_clip_label(uint32_t seconds);  // "{seconds} seconds"

// Hotkey pop-ups: "F1" to "F12". A text matching one of them after trimming
// and ASCII upper-casing selects it; anything else selects "F1".
int hotkey_index(std::string_view text);
std::optional<std::string> hotkey_for_index(int index);  // none outside 0..11

// "Logo: Custom (your PNG)" when `logo` names a regular file, else
// "Logo: None (clean clips)".
std::string logo_status_text(const std::optional<std::filesystem::path>& logo);

// The window's own copy of the configuration.
class SettingsState {
 public:
  explicit SettingsState(Config config) : config_(std::move(config)) {}

  Config snapshot() const EXCLUDES(mu_);

  // Reads config.toml afresh (so edits made elsewhere since are kept; the
  // window's copy stands in when it cannot be read), sets one field with
  // `set`, saves and logs INFO "settings: {change}" (when `log_success`);
  // the result becomes the window's copy. When `set` changes nothing,
  // nothing is saved (INFO "settings: {change} (unchanged)"). On a failed
  // save logs WARN "settings: could not save config, reverting in-memory
  // state: {error}" and keeps the previous copy. True when a change was
  // saved.
  bool apply_change(std::string_view change, const std::function<void(Config&)>& set,
                    bool log_success = true) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
};

// Copies `chosen` over the logo place after checking it; the error's message
// is the text the user sees.
Result<void> install_logo(const std::filesystem::path& chosen, const SettingsDeps& deps);
// Deletes the logo file if there is one. Nothing to do without a logo place.
Result<void> remove_logo(const std::filesystem::path& logo);

}  // namespace zentrel::settings_window
