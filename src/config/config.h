// The user's settings record, its file config.toml, and the process-wide
// cached copy most readers use.
//
// The file lives at config_path() and holds one line per field, in the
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
#include "config/capture_method_choice.h"

namespace zentrel {

// "F10" and "F9": the hotkeys used when the file names none.
std::string default_short_hotkey();
std::string default_long_hotkey();

// A plain value: copies share nothing. Config{} holds the defaults of every
// field except output_dir, which is empty; Config::defaults() fills it.
struct Config {
  std::filesystem::path output_dir;  // required in the file
  uint32_t buffer_seconds = 60;      // required
  uint32_t short_clip_seconds = 30;  // required
  uint32_t long_clip_seconds = 60;   // required
  bool also_vertical = true;         // required
  bool record_audio = true;
  bool crop_to_roblox_window = true;
  CaptureMethodChoice capture_method = CaptureMethodChoice::kScreenCaptureKit;
  bool exclude_window_titlebar = true;
  bool seen_onboarding = false;
  bool start_at_login = true;
  std::optional<std::string> output_dir_bookmark;  // written only when present
  std::string short_clip_hotkey = default_short_hotkey();
  std::string long_clip_hotkey = default_long_hotkey();

  bool operator==(const Config&) const = default;

  // The default record: output_dir is "Roblox Clips" in the user's Movies
  // folder (under "." when there is none). Reads the environment.
  static Config defaults();

  // Reads config.toml, clamped. When the file is missing, writes the defaults
  // (creating their output folder) and returns them. Errors: no config
  // folder, "reading config at {path}", "parsing config", or save's errors.
  // Never rewrites an existing file. Thread-safe; takes no lock.
  static Result<Config> load_or_default();

  // Writes `config` atomically over config.toml (creating its folder). On
  // error config.toml is untouched and no temporary file is left. Takes no
  // lock: concurrent saves use distinct temporary names; the last rename wins.
  static Result<void> save(const Config& config);

  // The process-wide copy, refreshed when config.toml's modification time
  // changes (to the nanosecond). A file that fails to load leaves the previous
  // record in use until the file changes again; a deleted file is recreated
  // with the defaults. Thread-safe; when nothing changed it costs one stat and
  // a read lock. The returned record is immutable and stays valid while held.
  static std::shared_ptr<const Config> cached();
};

// The path of config.toml: the per-user configuration folder (read from the
// environment on every call) joined with "Zentrel/config.toml". Fails with
// "no config dir on this platform" when there is no such folder.
Result<std::filesystem::path> config_path();

// Parses the text of config.toml (no clamping). Errors carry the parser's
// message: invalid TOML or UTF-8, a repeated key, a wrong type, a number
// outside the unsigned 32-bit range, an unknown capture_method, a missing
// required key.
Result<Config> parse_config(std::string_view toml_text);

// The text of config.toml for `config`: one "key = value" line per field in
// declared order. Fails when a path or text is not valid UTF-8.
Result<std::string> config_to_toml(const Config& config);

// Clamps buffer_seconds to [30, 180], then both clip lengths to
// [5, clamped buffer_seconds], logging INFO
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

// What Config::cached() keeps: the record and config.toml's modification
// time when it was loaded.
struct Cached {
  std::shared_ptr<const Config> config;  // never null
  std::optional<FileTime> modified;

  // Loads the file (the defaults when that fails) and notes its time.
  static Cached initial();
};

}  // namespace zentrel
