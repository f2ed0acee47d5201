// The user's settings record, its file config.toml, and the store that reads
// and writes that file and keeps the cached copy most readers use.
//
// The file (config_path() in the program) holds one line per field, in the
// declared order below. Reading accepts any valid TOML with the required
// keys (order free, unknown keys ignored); the three lengths are clamped to
// sane ranges after every read, never written back. Writes go to a temporary
// file beside config.toml and are moved over it by one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/key_combo.h"
#include "base/mutex.h"
#include "config/capture_method_choice.h"
#include "config/video_settings.h"

namespace zentrel {

// F10 and F9: the hotkeys used when the file names none.
inline constexpr KeyCombo kDefaultShortHotkey = KeyCombo::function_key(10);
inline constexpr KeyCombo kDefaultLongHotkey = KeyCombo::function_key(9);

// A plain value: copies share nothing. Config{} holds the defaults of every
// field except output_dir, which is empty; Config::defaults() fills it.
// Each field is also one line of config.cpp's table of fields (its key and
// whether the file must have it), which both reading and writing follow.
struct Config {
  std::filesystem::path output_dir;  // required in the file
  uint32_t buffer_seconds = 60;      // required
  uint32_t short_clip_seconds = 30;  // required
  uint32_t long_clip_seconds = 60;   // required
  bool also_vertical = true;         // required
  bool record_audio = true;
  bool crop_to_roblox_window = true;
  CaptureMethodChoice capture_method = CaptureMethodChoice::kWindow;
  bool exclude_window_titlebar = true;
  bool seen_onboarding = false;
  bool start_at_login = true;
  std::optional<std::string> output_dir_bookmark;  // written only when present
  KeyCombo short_clip_hotkey = kDefaultShortHotkey;
  KeyCombo long_clip_hotkey = kDefaultLongHotkey;
  // Whether each clip's details name the game server (its job id lets anyone
  // with the clip join that server) and its address; off unless chosen.
  bool tag_server_details = false;
  // Whether banners tell what goes on (start, recording, game closed); off
  // leaves only clip outcomes, errors and what needs the user.
  bool status_banners = true;
  // The H.264 encoder asked for, the segments' bit rate in kbit/s, their
  // frame rate (30 or 60) and the largest height a larger source is scaled
  // down to (kNoHeightLimit: none).
  EncoderPreference encoder = EncoderPreference::kAuto;
  uint32_t video_bitrate_kbps = kDefaultVideoBitrateKbps;
  uint32_t frame_rate = kDefaultFrameRate;
  uint32_t max_height = kNoHeightLimit;

  bool operator==(const Config&) const = default;

  // The default record: output_dir is "Roblox Clips" in the user's videos
  // folder, else the home, else the program's state folder, else beside
  // config.toml: always absolute. Reads the environment.
  static Config defaults();
};

// The path of config.toml: the per-user configuration folder (read from the
// environment on every call) joined with "Zentrel/config.toml". Fails with
// "no config dir on this platform" when there is no such folder.
Result<std::filesystem::path> config_path();

// Parses the text of config.toml (no clamping). Errors carry the parser's
// message: invalid TOML or UTF-8, a repeated key, a wrong type, a number
// outside the unsigned 32-bit range, an unknown capture_method or encoder, a
// missing required key. A hotkey is read once here by parse_key_combo ("F10",
// "Alt+F10"); text it refuses stands for F10, after the WARN line
// "hotkey: {why}, falling back to F10".
Result<Config> parse_config(std::string_view toml_text);

// The text of config.toml for `config`: one "key = value" line per field in
// declared order, hotkeys by their text ("F10", "Ctrl+Alt+F10"). Fails when a path or text is not valid UTF-8.
Result<std::string> config_to_toml(const Config& config);

// Clamps buffer_seconds to [30, 180], then both clip lengths to
// [5, clamped buffer_seconds], the bit rate to [2000, 100000] kbit/s, the
// frame rate to 30 or 60 (the nearer; 60 on a tie) and a height limit other
// than none to [360, 4320], logging INFO
// "config: {field}={value} clamped to {clamped}" per changed field.
void clamp_to_sane_ranges(Config& config);

// A file's modification time (wall clock).
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// Modification time of `path` (following links); nullopt when it cannot be read.
std::optional<FileTime> modification_time(const std::filesystem::path& path);

// config.toml at one path, read and written whole, and the cached record
// most readers use. The App holds the program's (at config_path()); a test
// makes its own over a file of its own. Thread-safe.
class ConfigStore {
 public:
  // `file` is where config.toml lives; when it is an error (no config
  // folder), every load and save fails with it and cached() gives defaults.
  explicit ConfigStore(Result<std::filesystem::path> file);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads config.toml, clamped. When the file is missing, writes the defaults
  // (creating their output folder) and returns them. Errors: no config
  // folder, "reading config at {path}", "parsing config", or save's errors.
  // Never rewrites an existing file. Takes no lock.
  Result<Config> load_or_default() const;

  // Writes `config` atomically over config.toml (creating its folder). On
  // error config.toml is untouched and no temporary file is left. Takes no
  // lock: concurrent saves use distinct temporary names; the last rename wins.
  Result<void> save(const Config& config) const;

  // The cached record, loaded on first use and refreshed when config.toml's
  // modification time changes (to the nanosecond). A file that fails to load
  // leaves the previous record in use until the file changes again; a
  // deleted file is recreated with the defaults. When nothing changed it
  // costs one stat and a read lock. The returned record is immutable and
  // stays valid while held.
  std::shared_ptr<const Config> cached() const EXCLUDES(mu_);

  // Where config.toml lives (or why there is no such place).
  const Result<std::filesystem::path>& file() const { return file_; }

 private:
  // The record and config.toml's modification time when it was loaded.
  struct Cached {
    std::shared_ptr<const Config> config;  // null until first use
    std::optional<FileTime> modified;
  };

  // Constant after construction.
  const Result<std::filesystem::path> file_;

  mutable SharedMutex mu_;
  mutable Cached cached_ GUARDED_BY(mu_);
};

}  // namespace zentrel
