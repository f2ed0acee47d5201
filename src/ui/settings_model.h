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

// The window's texts, in one table. "{}" texts are fmt format strings.
inline constexpr std::string_view kWindowTitle = "Zentrel Settings";
// The capture method pop-up's items, in index order; config.toml keeps its
// own values ("screen-area", "window").
inline constexpr std::string_view kMethodScreenArea = "Screen area (ffmpeg)";
inline constexpr std::string_view kMethodWindow = "Window capture (recommended)";
inline constexpr std::string_view kMethodLabel = "Capture method:";
inline constexpr std::string_view kCropTitle = "Crop to Roblox window";
// Window capture records the window alone: there is nothing to crop.
inline constexpr std::string_view kCropTitleWindow = "Crop to Roblox window (screen area only)";
inline constexpr std::string_view kVerticalTitle = "Also export 9:16 vertical clip";
inline constexpr std::string_view kLongClipLabel = "Long clip length:";
inline constexpr std::string_view kLongClipChoice = "{} seconds";  // seconds
inline constexpr std::string_view kEncoderLabel = "Encoder:";
// The encoder pop-up's items, in index order (config.toml: "auto", "vaapi",
// "nvenc", "software").
inline constexpr std::string_view kEncoderAuto = "Automatic (graphics card when it works)";
inline constexpr std::string_view kEncoderVaapi = "VA-API (Intel, AMD)";
inline constexpr std::string_view kEncoderNvenc = "NVENC (NVIDIA)";
inline constexpr std::string_view kEncoderSoftware = "Software (processor)";
// Under it: what records now (EncoderState's settings text), or that the
// probe for the chosen encoder still runs.
inline constexpr std::string_view kEncoderInUse = "In use: {}";  // the settings text
inline constexpr std::string_view kEncoderChecking = "In use: checking the graphics card…";
inline constexpr std::string_view kQualityLabel = "Quality:";
inline constexpr std::string_view kBitrateChoice = "{} Mbit/s";  // megabits, one decimal at most
inline constexpr std::string_view kFrameRateLabel = "Frame rate:";
inline constexpr std::string_view kFrameRateChoice = "{} fps";  // frames a second
inline constexpr std::string_view kLimitTo1080 = "Limit to 1080p";
inline constexpr uint32_t kLimitHeight = 1080;
inline constexpr std::string_view kShortHotkeyLabel = "Short clip hotkey:";
inline constexpr std::string_view kLongHotkeyLabel = "Long clip hotkey:";
inline constexpr std::string_view kHotkeyTip =
    "Tip: many laptop keyboards send media controls from the F-keys.\n"
    "Press Fn+<key>, or turn on Fn Lock (often Fn+Esc) to use F1, F2, etc. as standard "
    "function keys.";
// the key, "long" or "short"
inline constexpr std::string_view kHotkeyTaken = "{} already saves the {} clip. Pick another key.";
// The hotkey choosers show their key; a click records the next combination
// pressed (Escape gives up), shown meanwhile as kHotkeyPrompt.
inline constexpr std::string_view kHotkeyPrompt = "Press the keys…";
inline constexpr std::string_view kHotkeyChooserTip =
    "Click, then press the key with any of Ctrl, Alt, Shift and Super";
// the key, why the desktop refused it
inline constexpr std::string_view kHotkeyHeld =
    "{} is taken by another program, so Zentrel can't use it. Pick another key.\n\n({})";
// why
inline constexpr std::string_view kHotkeyUnusable =
    "That key can't save clips: {}. Pick F1–F12, or a letter or digit with Ctrl, Alt or Super.";
inline constexpr std::string_view kSaveToLabel = "Save clips to:";
inline constexpr std::string_view kBrowse = "Browse…";
inline constexpr std::string_view kFolderChooserTitle = "Save clips to";
inline constexpr std::string_view kFolderChooserAccept = "Choose";
inline constexpr std::string_view kStartAtLogin = "Start at login (recommended)";
// Shown under it while the desktop's startup settings hold the entry off.
inline constexpr std::string_view kLoginSwitchedOff =
    "Turned off in your desktop's startup settings, and left that way. Tick the box to start "
    "Zentrel at login again.";
inline constexpr std::string_view kServerDetailsTitle =
    "Add the game server to each clip's details";
inline constexpr std::string_view kServerDetailsTip =
    "The server's id lets anyone who gets the clip join that very server.";
inline constexpr std::string_view kStatusBannersTitle = "Show status notifications";
inline constexpr std::string_view kStatusBannersTip =
    "Banners when Zentrel starts, a game starts recording or closes. Saved and failed clips and "
    "errors are always shown.";
inline constexpr std::string_view kLogoCustom = "Logo: Custom (your PNG)";
inline constexpr std::string_view kLogoNone = "Logo: None (clean clips)";
inline constexpr std::string_view kChooseLogo = "Choose Logo…";
inline constexpr std::string_view kClearLogo = "Clear Logo";
inline constexpr std::string_view kLogoChooserTitle = "Choose Logo";
inline constexpr std::string_view kLogoChooserFilter = "PNG images (*.png *.PNG)";
inline constexpr std::string_view kLogoSetText = "Custom logo set. New clips will use it.";
inline constexpr std::string_view kLogoClearedText = "Reverted to clean clips (no watermark).";
inline constexpr std::string_view kNotPngText = "Pick a PNG file (with alpha for transparency).";
inline constexpr std::string_view kLogoSetFailed = "Couldn't set custom logo: {}";        // why
inline constexpr std::string_view kLogoRemoveFailed = "Couldn't remove custom logo: {}";  // why

// Page names, in order.
const std::vector<std::string>& page_names();
// The page that holds the start-at-login checkbox.
inline constexpr size_t kLoginPage = 2;

// Capture method pop-up: item 0 "screen-area", item 1 "window",
// shown as kMethodScreenArea and kMethodWindow.
int method_index(CaptureMethodChoice method);
std::string_view method_label(int index);
CaptureMethodChoice method_for_index(int index);
// "screen-area" or "window", as change texts name the method.
std::string_view method_name(CaptureMethodChoice method);
// The crop checkbox's title and whether it is enabled under `method`.
std::string_view crop_title(CaptureMethodChoice method);
bool crop_enabled(CaptureMethodChoice method);

// Long clip pop-up: 60, 90, 120, 180 seconds; other lengths show item 0.
const std::vector<uint32_t>& long_clip_choices();
int long_clip_index(uint32_t seconds);
uint32_t long_clip_for_index(int index);        // 60 outside 0..3
std::string long_clip_label(uint32_t seconds);  // "{seconds} seconds"

// A key pressed in a hotkey chooser as parse_key_combo reads it:
// "Ctrl+Alt+F10", "Super+K", "Space". `key` is the key's own name ("F10",
// "K", "7", or what the keyboard calls another key); the modifiers are
// KeyCombo's bits.
std::string pressed_key_text(uint8_t modifiers, std::string_view key);

// Encoder pop-up: auto, vaapi, nvenc, software, item 0 to 3.
int encoder_index(EncoderPreference preference);
EncoderPreference encoder_for_index(int index);  // auto outside 0..3
std::string_view encoder_label(int index);
// The text under it for `known` (the latest verdict) while `chosen` is the
// configured preference.
std::string encoder_status_text(const std::optional<EncoderVerdict>& known,
                                EncoderPreference chosen);

// Quality pop-up: 8, 12, 16, 24 and 40 Mbit/s, and the configured rate
// `current` in its place when it is none of those.
std::vector<uint32_t> bitrate_choices(uint32_t current);
std::string bitrate_label(uint32_t kbps);  // "16 Mbit/s", "12.5 Mbit/s"
// Frame rate pop-up: 60 and 30.
const std::vector<uint32_t>& frame_rate_choices();

// "Logo: Custom (your PNG)" when `logo` names a regular file, else
// "Logo: None (clean clips)".
std::string logo_status_text(const std::optional<std::filesystem::path>& logo);

// How a file chooser opens.
struct ChooserSetup {
  std::string_view title;
  std::string_view accept;                 // the accept button's label
  std::filesystem::path start_folder;      // an existing folder, or empty
  std::optional<std::string_view> filter;  // name filter; none: folders only
};
// The folder chooser opens in the clips folder; the logo chooser in the
// folder of the logo in use (`logo`, when that file exists), else in `home`,
// and shows PNG files only. A folder that does not exist yet gives way to its
// nearest existing parent.
ChooserSetup chooser_setup(SettingsDeps::Choose kind, const std::filesystem::path& clips_folder,
                           const std::optional<std::filesystem::path>& logo,
                           const std::filesystem::path& home);
// `folder`, or its nearest existing parent; empty when none exists.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& folder);

// The window's own copy of the configuration.
class SettingsState {
 public:
  // `store` outlives this state.
  SettingsState(const ConfigStore& store, Config config)
      : store_(store), config_(std::move(config)) {}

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
  // Constant after construction.
  const ConfigStore& store_;

  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
};

// Copies `chosen` over the logo place after checking it; the error's message
// is the text the user sees.
Result<void> install_logo(const std::filesystem::path& chosen, const SettingsDeps& deps);
// Deletes the logo file if there is one. Nothing to do without a logo place.
Result<void> remove_logo(const std::filesystem::path& logo);

}  // namespace zentrel::settings_window
