#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include "base/mutex.h"

#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/key_combo.h"
#include "base/regular_file.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "platform/folders.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMinBufferSeconds = 30;
constexpr uint32_t kMaxBufferSeconds = 180;
constexpr uint32_t kMinClipSeconds = 5;
constexpr uint32_t kMinBitrateKbps = 2000;
constexpr uint32_t kMaxBitrateKbps = 100000;
constexpr uint32_t kMinHeightLimit = 360;
constexpr uint32_t kMaxHeightLimit = 4320;

// ---- reading ----

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

Error wrong_type(std::string_view key, std::string_view expected, const toml::node& node) {
  return Error(
      fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, type_name(node)));
}

// The clip folder as written by the user: a leading "~/" is the home folder;
// anything else must be absolute, since a relative folder would land
// wherever the program happened to be started.
Result<fs::path> folder_from(std::string_view key, const std::string& text) {
  if (text.empty()) return fail(fmt::format("`{}` is empty: it must name an absolute folder", key));
  if (text == "~" || text.starts_with("~/")) {
    auto home = platform::home_dir();
    if (!home) return fail(fmt::format("`{}` {} needs a home folder (HOME is unset)", key, text));
    return text == "~" ? *home : *home / fs::path(text.substr(2));
  }
  fs::path folder(text);
  if (!folder.is_absolute())
    return fail(fmt::format("`{}` \"{}\" is not an absolute folder", key, text));
  return folder;
}

// One line of config.toml: its key, whether a file must have it, and the
// Config member it holds. Reading and writing both walk kFields, whose order
// is the file's line order, so a new setting is a member of Config and one
// line of the table.
using Member = std::variant<fs::path Config::*, uint32_t Config::*, bool Config::*,
                            CaptureMethodChoice Config::*, std::optional<std::string> Config::*,
                            KeyCombo Config::*, EncoderPreference Config::*>;
struct Field {
  std::string_view key;
  bool required;
  Member member;
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;

constexpr std::array kFields = {
    Field{"output_dir", kRequired, &Config::output_dir},
    Field{"buffer_seconds", kRequired, &Config::buffer_seconds},
    Field{"short_clip_seconds", kRequired, &Config::short_clip_seconds},
    Field{"long_clip_seconds", kRequired, &Config::long_clip_seconds},
    Field{"also_vertical", kRequired, &Config::also_vertical},
    Field{"record_audio", kOptional, &Config::record_audio},
    Field{"crop_to_roblox_window", kOptional, &Config::crop_to_roblox_window},
    Field{"capture_method", kOptional, &Config::capture_method},
    Field{"exclude_window_titlebar", kOptional, &Config::exclude_window_titlebar},
    Field{"seen_onboarding", kOptional, &Config::seen_onboarding},
    Field{"start_at_login", kOptional, &Config::start_at_login},
    Field{"output_dir_bookmark", kOptional, &Config::output_dir_bookmark},
    Field{"short_clip_hotkey", kOptional, &Config::short_clip_hotkey},
    Field{"long_clip_hotkey", kOptional, &Config::long_clip_hotkey},
    Field{"tag_server_details", kOptional, &Config::tag_server_details},
    Field{"status_banners", kOptional, &Config::status_banners},
    Field{"encoder", kOptional, &Config::encoder},
    Field{"video_bitrate_kbps", kOptional, &Config::video_bitrate_kbps},
    Field{"frame_rate", kOptional, &Config::frame_rate},
    Field{"max_height", kOptional, &Config::max_height},
};

// Reads fields out of the top-level table. A missing key leaves the value
// as it is unless the field is required; the first problem is kept, and a
// folder that cannot be used counts only when every key could be read.
class FieldReader {
 public:
  explicit FieldReader(const toml::table& table) : table_(table) {}

  void read(const Field& field, Config& config) {
    std::visit([&](auto member) { value(field.key, field.required, config.*member); },
               field.member);
  }

  std::optional<Error> problem() const { return problem_ ? problem_ : folder_problem_; }

 private:
  void value(std::string_view key, bool required, std::optional<std::string>& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_string()) return note(wrong_type(key, "a string", *node));
      out = node->as_string()->get();
    }
  }

  void value(std::string_view key, bool required, uint32_t& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_integer()) return note(wrong_type(key, "an unsigned 32-bit integer", *node));
      const int64_t v = node->as_integer()->get();
      if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()})
        return note(Error(fmt::format(
            "invalid value for `{}`: {} is outside the unsigned 32-bit range", key, v)));
      out = static_cast<uint32_t>(v);
    }
  }

  void value(std::string_view key, bool required, bool& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_boolean()) return note(wrong_type(key, "a boolean", *node));
      out = node->as_boolean()->get();
    }
  }

  void value(std::string_view key, bool required, fs::path& out) {
    std::optional<std::string> text;
    value(key, required, text);
    if (!text || problem_) return;
    auto folder = folder_from(key, *text);
    if (folder)
      out = std::move(*folder);
    else if (!folder_problem_)
      folder_problem_ = at_last_node(std::move(folder.error()));
  }

  void value(std::string_view key, bool required, CaptureMethodChoice& out) {
    std::optional<std::string> text;
    value(key, required, text);
    if (!text || problem_) return;
    if (auto choice = capture_method_from_text(*text))
      out = *choice;
    else
      note(Error(fmt::format(
          "unknown variant `{}` for `{}`, expected `screen-area` or `window`", *text,
          key)));
  }

  void value(std::string_view key, bool required, EncoderPreference& out) {
    std::optional<std::string> text;
    value(key, required, text);
    if (!text || problem_) return;
    if (auto preference = encoder_preference_from_text(*text))
      out = *preference;
    else
      note(Error(fmt::format(
          "unknown variant `{}` for `{}`, expected `auto`, `vaapi`, `nvenc` or `software`", *text,
          key)));
  }

  // A key combination by its text; see parse_config for text that names none.
  void value(std::string_view key, bool required, KeyCombo& out) {
    std::optional<std::string> text;
    value(key, required, text);
    if (!text || problem_) return;
    auto parsed = parse_key_combo(*text);
    if (parsed) {
      out = *parsed;
      return;
    }
    // F10 for either clip: the key the program's own texts name.
    spdlog::warn("hotkey: {}, falling back to F10", parsed.error().message());
    out = KeyCombo::function_key(10);
  }

  // The key's node, or null when it is missing or an earlier field failed.
  const toml::node* find(std::string_view key, bool required) {
    if (problem_) return nullptr;
    const toml::node* node = table_.get(key);
    last_node_ = node;
    if (!node && required) note(Error(fmt::format("missing field `{}`", key)));
    return node;
  }

  // The value read last gives its place in the file to a problem with it.
  void note(Error e) {
    if (!problem_) problem_ = at_last_node(std::move(e));
  }

  Error at_last_node(Error e) const {
    if (!last_node_) return e;
    const toml::source_position& at = last_node_->source().begin;
    if (!at) return e;
    return Error(fmt::format("{} at line {}, column {}", e.message(), at.line, at.column),
                 e.kind());
  }

  const toml::table& table_;
  const toml::node* last_node_ = nullptr;
  std::optional<Error> problem_;
  std::optional<Error> folder_problem_;
};

Result<Config> read_fields(const toml::table& table) {
  Config c;
  FieldReader reader(table);
  for (const Field& field : kFields) reader.read(field, c);
  if (auto problem = reader.problem()) return fail(std::move(*problem));
  return c;
}

Result<std::string> read_whole_file(const fs::path& path) {
  // Only a regular file: a FIFO here would hang start-up without a word.
  auto text = read_regular_file(path);
  if (!text)
    return fail(
        std::move(text.error()).context(fmt::format("reading config at {}", path.string())));
  if (!utf8::is_valid(*text))
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("reading config at {}", path.string())));
  return text;
}

// ---- writing ----

// A TOML basic string; control characters and DEL are escaped.
Result<std::string> toml_string(std::string_view key, std::string_view value) {
  if (!utf8::is_valid(value))
    return fail(fmt::format("`{}` is not valid UTF-8 and cannot be written as TOML", key));
  std::string out = "\"";
  for (char ch : value) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(ch));
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string_view toml_bool(bool b) { return b ? "true" : "false"; }

// Appends the line "{key} = {value}" to `out`.
Result<void> add_line(std::string& out, std::string_view key, std::string_view toml_value) {
  out += fmt::format("{} = {}\n", key, toml_value);
  return {};
}

Result<void> add_text_line(std::string& out, std::string_view key, std::string_view text) {
  auto quoted = toml_string(key, text);
  if (!quoted) return fail(std::move(quoted.error()));
  return add_line(out, key, *quoted);
}

// One add_value per kind of member; an absent optional text writes no line.
Result<void> add_value(std::string& out, std::string_view key, const fs::path& path) {
  return add_text_line(out, key, path.native());
}
Result<void> add_value(std::string& out, std::string_view key, uint32_t number) {
  return add_line(out, key, std::to_string(number));
}
Result<void> add_value(std::string& out, std::string_view key, bool flag) {
  return add_line(out, key, toml_bool(flag));
}
Result<void> add_value(std::string& out, std::string_view key, CaptureMethodChoice method) {
  return add_line(out, key, fmt::format("\"{}\"", capture_method_text(method)));
}
Result<void> add_value(std::string& out, std::string_view key,
                       const std::optional<std::string>& text) {
  if (!text) return {};
  return add_text_line(out, key, *text);
}
Result<void> add_value(std::string& out, std::string_view key, EncoderPreference preference) {
  return add_line(out, key, fmt::format("\"{}\"", encoder_preference_text(preference)));
}
Result<void> add_value(std::string& out, std::string_view key, KeyCombo hotkey) {
  return add_line(out, key, fmt::format("\"{}\"", key_combo_text(hotkey)));
}

// How a failed save of config.toml is worded.
std::string writing_temporary(const fs::path& temporary, const fs::path&) {
  return fmt::format("writing config temp file {}", temporary.string());
}
std::string renaming_temporary(const fs::path& temporary, const fs::path& target) {
  return fmt::format("renaming config temp {} → {}", temporary.string(), target.string());
}

}  // namespace

Result<fs::path> config_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail("no config dir on this platform");
  fs::path path = std::move(*dir);
  path /= "Zentrel";
  path /= "config.toml";
  return path;
}

namespace {

// The folder that holds "Roblox Clips" by default: the first absolute one
// the environment gives. A relative one would land wherever the program was
// started, and every later start would refuse it.
fs::path default_clips_parent() {
  std::optional<fs::path> home = platform::home_dir();
  std::optional<fs::path> state = platform::state_dir();
  std::optional<fs::path> config = platform::config_dir();
  const std::optional<fs::path> candidates[] = {
      platform::videos_dir(), std::move(home), state ? std::optional(*state / "zentrel") : state,
      config ? std::optional(*config / "Zentrel") : config};
  for (const auto& folder : candidates)
    if (folder && folder->is_absolute()) return *folder;
  return "/tmp";  // nothing of the user's is known: nor is config.toml written
}

}  // namespace

Config Config::defaults() {
  Config c;
  c.output_dir = default_clips_parent() / "Roblox Clips";
  return c;
}

Result<Config> parse_config(std::string_view toml_text) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {}, column {}", e.description(), where.line, where.column));
  }
  return read_fields(table);
}

Result<std::string> config_to_toml(const Config& c) {
  std::string out;
  for (const Field& field : kFields) {
    Result<void> added =
        std::visit([&](auto member) { return add_value(out, field.key, c.*member); }, field.member);
    if (!added) return fail(std::move(added.error()));
  }
  return out;
}

void clamp_to_sane_ranges(Config& c) {
  auto clamp = [](std::string_view field, uint32_t& value, uint32_t lo, uint32_t hi) {
    const uint32_t kept = std::clamp(value, lo, hi);
    if (kept != value) spdlog::info("config: {}={} clamped to {}", field, value, kept);
    value = kept;
  };
  clamp("buffer_seconds", c.buffer_seconds, kMinBufferSeconds, kMaxBufferSeconds);
  clamp("short_clip_seconds", c.short_clip_seconds, kMinClipSeconds, c.buffer_seconds);
  clamp("long_clip_seconds", c.long_clip_seconds, kMinClipSeconds, c.buffer_seconds);
  clamp("video_bitrate_kbps", c.video_bitrate_kbps, kMinBitrateKbps, kMaxBitrateKbps);
  if (c.max_height != kNoHeightLimit)
    clamp("max_height", c.max_height, kMinHeightLimit, kMaxHeightLimit);
  // The two rates every part of the program is made for.
  const uint32_t rate = c.frame_rate < 45 ? 30 : 60;
  if (rate != c.frame_rate) spdlog::info("config: frame_rate={} clamped to {}", c.frame_rate, rate);
  c.frame_rate = rate;
}

std::optional<FileTime> modification_time(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

ConfigStore::ConfigStore(Result<fs::path> file) : file_(std::move(file)) {}

Result<Config> ConfigStore::load_or_default() const {
  if (!file_) return fail(file_.error());
  const fs::path* path = &*file_;

  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    Config c = Config::defaults();
    std::error_code ignored;
    fs::create_directories(c.output_dir, ignored);
    if (auto saved = save(c); !saved) return fail(std::move(saved.error()));
    return c;
  }

  auto text = read_whole_file(*path);
  if (!text) return fail(std::move(text.error()));
  auto config = parse_config(*text);
  if (!config) return fail(std::move(config.error()).context("parsing config"));
  clamp_to_sane_ranges(*config);
  return config;
}

Result<void> ConfigStore::save(const Config& config) const {
  if (!file_) return fail(file_.error());
  const fs::path* path = &*file_;
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);

  auto text = config_to_toml(config);
  if (!text) return fail(std::move(text.error()));

  return write_file_atomically(
      *path, *text,
      {.write_through_link = true, .writing = writing_temporary, .renaming = renaming_temporary});
}

std::shared_ptr<const Config> ConfigStore::cached() const {
  const std::optional<FileTime> now = file_ ? modification_time(*file_) : std::nullopt;
  {
    ReaderLock lock(mu_);
    if (cached_.config && (!file_ || cached_.modified == now)) return cached_.config;
  }
  WriterLock lock(mu_);
  if (!cached_.config) {
    // First use: the file as it is (the defaults when it cannot be read).
    auto loaded = load_or_default();
    cached_.config =
        std::make_shared<const Config>(loaded ? std::move(*loaded) : Config::defaults());
    cached_.modified = file_ ? modification_time(*file_) : std::nullopt;
    return cached_.config;
  }
  if (cached_.modified == now) return cached_.config;  // another thread was first
  if (auto fresh = load_or_default())
    cached_.config = std::make_shared<const Config>(std::move(*fresh));
  cached_.modified = now;
  return cached_.config;
}

}  // namespace zentrel
