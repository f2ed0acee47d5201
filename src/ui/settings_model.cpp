#include "ui/settings_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/key_combo.h"

namespace zentrel::settings_window {

namespace fs = std::filesystem;

const std::vector<std::string>& page_names() {
  static const std::vector<std::string> names = {"Capture", "Hotkeys", "Output"};
  return names;
}

int method_index(CaptureMethodChoice method) {
  return method == CaptureMethodChoice::kWindow ? 1 : 0;
}

CaptureMethodChoice method_for_index(int index) {
  return index == 1 ? CaptureMethodChoice::kWindow : CaptureMethodChoice::kScreenArea;
}

std::string_view method_label(int index) {
  return method_for_index(index) == CaptureMethodChoice::kWindow ? kMethodWindow
                                                                           : kMethodScreenArea;
}

std::string_view method_name(CaptureMethodChoice method) {
  return method == CaptureMethodChoice::kWindow ? "window" : "screen-area";
}

std::string_view crop_title(CaptureMethodChoice method) {
  return crop_enabled(method) ? kCropTitle : kCropTitleWindow;
}

bool crop_enabled(CaptureMethodChoice method) { return method == CaptureMethodChoice::kScreenArea; }

int encoder_index(EncoderPreference preference) { return static_cast<int>(preference); }

EncoderPreference encoder_for_index(int index) {
  if (index < 0 || index > 3) return EncoderPreference::kAuto;
  return static_cast<EncoderPreference>(index);
}

std::string_view encoder_label(int index) {
  switch (encoder_for_index(index)) {
    case EncoderPreference::kAuto:
      break;
    case EncoderPreference::kVaapi:
      return kEncoderVaapi;
    case EncoderPreference::kNvenc:
      return kEncoderNvenc;
    case EncoderPreference::kSoftware:
      return kEncoderSoftware;
  }
  return kEncoderAuto;
}

std::string encoder_status_text(const std::optional<EncoderVerdict>& known,
                                EncoderPreference chosen) {
  if (!known || known->preference != chosen) return std::string(kEncoderChecking);
  return fmt::format(fmt::runtime(kEncoderInUse), encoder_settings_text(*known));
}

std::vector<uint32_t> bitrate_choices(uint32_t current) {
  std::vector<uint32_t> choices = {8000, 12000, 16000, 24000, 40000};
  if (std::ranges::find(choices, current) == choices.end()) {
    choices.push_back(current);
    std::ranges::sort(choices);
  }
  return choices;
}

std::string bitrate_label(uint32_t kbps) {
  const std::string megabits =
      kbps % 1000 == 0 ? std::to_string(kbps / 1000) : fmt::format("{:.1f}", kbps / 1000.0);
  return fmt::format(fmt::runtime(kBitrateChoice), megabits);
}

const std::vector<uint32_t>& frame_rate_choices() {
  static const std::vector<uint32_t> choices = {60, 30};
  return choices;
}

const std::vector<uint32_t>& long_clip_choices() {
  static const std::vector<uint32_t> choices = {60, 90, 120, 180};
  return choices;
}

int long_clip_index(uint32_t seconds) {
  const auto& choices = long_clip_choices();
  for (size_t i = 1; i < choices.size(); ++i)
    if (choices[i] == seconds) return static_cast<int>(i);
  return 0;
}

uint32_t long_clip_for_index(int index) {
  const auto& choices = long_clip_choices();
  if (index < 0 || index >= static_cast<int>(choices.size())) return choices[0];
  return choices[static_cast<size_t>(index)];
}

std::string long_clip_label(uint32_t seconds) { return fmt::format(kLongClipChoice, seconds); }

std::string pressed_key_text(uint8_t modifiers, std::string_view key) {
  std::string text;
  for (KeyCombo::Modifier m : kKeyModifiers)
    if ((modifiers & m) != 0) (text += modifier_name(m)) += '+';
  return text + std::string(key);
}

std::string logo_status_text(const std::optional<fs::path>& logo) {
  std::error_code ec;
  if (logo && fs::is_regular_file(*logo, ec)) return std::string(kLogoCustom);
  return std::string(kLogoNone);
}

fs::path nearest_existing_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (fs::is_directory(at, ec)) return at;
    if (at == at.parent_path()) break;
  }
  return {};
}

ChooserSetup chooser_setup(SettingsDeps::Choose kind, const fs::path& clips_folder,
                           const std::optional<fs::path>& logo, const fs::path& home) {
  if (kind == SettingsDeps::Choose::kFolder)
    return {.title = kFolderChooserTitle,
            .accept = kFolderChooserAccept,
            .start_folder = nearest_existing_folder(clips_folder),
            .filter = std::nullopt};
  std::error_code ec;
  const bool has_logo = logo && fs::is_regular_file(*logo, ec);
  return {.title = kLogoChooserTitle,
          .accept = kLogoChooserTitle,
          .start_folder = nearest_existing_folder(has_logo ? logo->parent_path() : home),
          .filter = kLogoChooserFilter};
}

Config SettingsState::snapshot() const {
  MutexLock lock(mu_);
  return config_;
}

bool SettingsState::apply_change(std::string_view change, const std::function<void(Config&)>& set,
                                 bool log_success) {
  Result<Config> on_disk = store_.load_or_default();
  Config base;
  {
    MutexLock lock(mu_);
    base = on_disk ? *on_disk : config_;
  }
  Config updated = base;
  set(updated);
  if (updated == base) {
    spdlog::info("settings: {} (unchanged)", change);
    MutexLock lock(mu_);
    config_ = std::move(base);
    return false;
  }
  if (auto saved = store_.save(updated); !saved) {
    spdlog::warn("settings: could not save config, reverting in-memory state: {}",
                 saved.error().chain());
    return false;
  }
  if (log_success) spdlog::info("settings: {}", change);
  MutexLock lock(mu_);
  config_ = std::move(updated);
  return true;
}

Result<void> install_logo(const fs::path& chosen, const SettingsDeps& deps) {
  if (ascii::to_lower(chosen.extension().string()) != ".png") return fail(std::string(kNotPngText));
  if (auto usable = deps.validate_logo(chosen); !usable) return fail(usable.error());
  const std::optional<fs::path> place = deps.logo_path();
  if (!place) return fail("no config dir on this platform");
  std::error_code ec;
  // A missing folder shows up as the copy's error below.
  fs::create_directories(place->parent_path(), ec);
  if (!fs::copy_file(chosen, *place, fs::copy_options::overwrite_existing, ec))
    return fail(os_error_text(ec.value()));
  return {};
}

Result<void> remove_logo(const fs::path& logo) {
  std::error_code ec;
  if (!fs::is_regular_file(logo, ec)) return {};
  if (!fs::remove(logo, ec) && ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace zentrel::settings_window
