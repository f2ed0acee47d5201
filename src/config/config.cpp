#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include "base/mutex.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/function_key.h"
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

// Reads fields out of the top-level table. A missing key leaves the value
// as it is unless the field is required; the first problem is kept.
class FieldReader {
 public:
  explicit FieldReader(const toml::table& table) : table_(table) {}

  void text(std::string_view key, bool required, std::string& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_string()) return note(wrong_type(key, "a string", *node));
      out = node->as_string()->get();
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (!find(key, false)) return;
    std::string value;
    text(key, false, value);
    if (!problem_) out = std::move(value);
  }

  void u32(std::string_view key, bool required, uint32_t& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_integer()) return note(wrong_type(key, "an unsigned 32-bit integer", *node));
      const int64_t v = node->as_integer()->get();
      if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()})
        return note(Error(fmt::format(
            "invalid value for `{}`: {} is outside the unsigned 32-bit range", key, v)));
      out = static_cast<uint32_t>(v);
    }
  }

  void flag(std::string_view key, bool required, bool& out) {
    if (const toml::node* node = find(key, required)) {
      if (!node->is_boolean()) return note(wrong_type(key, "a boolean", *node));
      out = node->as_boolean()->get();
    }
  }

  void capture_method(std::string_view key, CaptureMethodChoice& out) {
    std::optional<std::string> value;
    optional_text(key, value);
    if (!value || problem_) return;
    if (auto choice = capture_method_from_text(*value))
      out = *choice;
    else
      note(Error(fmt::format(
          "unknown variant `{}` for `{}`, expected `ffmpeg-crop` or `screen-capture-kit`", *value,
          key)));
  }

  // A function key by name; see parse_config for text that names none.
  void hotkey(std::string_view key, FunctionKey& out) {
    std::optional<std::string> value;
    optional_text(key, value);
    if (!value || problem_) return;
    if (auto parsed = parse_function_key(*value)) {
      out = *parsed;
      return;
    }
    // F10 for either clip: the key the program's own texts name.
    spdlog::warn("hotkey: unknown key '{}', falling back to F10",
                 ascii::to_upper(ascii::trim(*value)));
    out = FunctionKey::kF10;
  }

  const std::optional<Error>& problem() const { return problem_; }

 private:
  // The key's node, or null when it is missing or an earlier field failed.
  const toml::node* find(std::string_view key, bool required) {
    if (problem_) return nullptr;
    const toml::node* node = table_.get(key);
    if (!node && required) note(Error(fmt::format("missing field `{}`", key)));
    return node;
  }

  void note(Error e) {
    if (!problem_) problem_ = std::move(e);
  }

  const toml::table& table_;
  std::optional<Error> problem_;
};

// The clip folder as written by the user: a leading "~/" is the home folder;
// anything else must be absolute, since a relative folder would land
// wherever the program happened to be started.
Result<fs::path> output_folder_from(const std::string& text) {
  if (text.empty()) return fail("`output_dir` is empty: it must name an absolute folder");
  if (text == "~" || text.starts_with("~/")) {
    auto home = platform::home_dir();
    if (!home)
      return fail(fmt::format("`output_dir` {} needs a home folder (HOME is unset)", text));
    return text == "~" ? *home : *home / fs::path(text.substr(2));
  }
  fs::path folder(text);
  if (!folder.is_absolute())
    return fail(fmt::format("`output_dir` \"{}\" is not an absolute folder", text));
  return folder;
}

Result<Config> read_fields(const toml::table& table) {
  Config c;
  std::string output_dir;
  FieldReader r(table);
  r.text("output_dir", true, output_dir);
  r.u32("buffer_seconds", true, c.buffer_seconds);
  r.u32("short_clip_seconds", true, c.short_clip_seconds);
  r.u32("long_clip_seconds", true, c.long_clip_seconds);
  r.flag("also_vertical", true, c.also_vertical);
  r.flag("record_audio", false, c.record_audio);
  r.flag("crop_to_roblox_window", false, c.crop_to_roblox_window);
  r.capture_method("capture_method", c.capture_method);
  r.flag("exclude_window_titlebar", false, c.exclude_window_titlebar);
  r.flag("seen_onboarding", false, c.seen_onboarding);
  r.flag("start_at_login", false, c.start_at_login);
  r.optional_text("output_dir_bookmark", c.output_dir_bookmark);
  r.hotkey("short_clip_hotkey", c.short_clip_hotkey);
  r.hotkey("long_clip_hotkey", c.long_clip_hotkey);
  if (r.problem()) return fail(*r.problem());
  auto folder = output_folder_from(output_dir);
  if (!folder) return fail(std::move(folder.error()));
  c.output_dir = std::move(*folder);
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

// Writes all of `text` to `path` (created or truncated). A partly written
// file is removed so that no stray temporary stays behind.

}  // namespace

Result<fs::path> config_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail("no config dir on this platform");
  fs::path path = std::move(*dir);
  path /= "Zentrel";
  path /= "config.toml";
  return path;
}

Config Config::defaults() {
  Config c;
  c.output_dir = platform::videos_dir().value_or(fs::path(".")) / "Roblox Clips";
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
  auto add_text = [&](std::string_view key, std::string_view value) -> Result<void> {
    auto quoted = toml_string(key, value);
    if (!quoted) return fail(std::move(quoted.error()));
    out += fmt::format("{} = {}\n", key, *quoted);
    return {};
  };
  auto add = [&](std::string_view key, auto value) { out += fmt::format("{} = {}\n", key, value); };

  if (auto r = add_text("output_dir", c.output_dir.native()); !r) return fail(r.error());
  add("buffer_seconds", c.buffer_seconds);
  add("short_clip_seconds", c.short_clip_seconds);
  add("long_clip_seconds", c.long_clip_seconds);
  add("also_vertical", toml_bool(c.also_vertical));
  add("record_audio", toml_bool(c.record_audio));
  add("crop_to_roblox_window", toml_bool(c.crop_to_roblox_window));
  add("capture_method", fmt::format("\"{}\"", capture_method_text(c.capture_method)));
  add("exclude_window_titlebar", toml_bool(c.exclude_window_titlebar));
  add("seen_onboarding", toml_bool(c.seen_onboarding));
  add("start_at_login", toml_bool(c.start_at_login));
  if (c.output_dir_bookmark) {
    if (auto r = add_text("output_dir_bookmark", *c.output_dir_bookmark); !r)
      return fail(r.error());
  }
  add("short_clip_hotkey", fmt::format("\"{}\"", function_key_name(c.short_clip_hotkey)));
  add("long_clip_hotkey", fmt::format("\"{}\"", function_key_name(c.long_clip_hotkey)));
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

  auto written = write_file_atomically(*path, *text, {.write_through_link = true});
  if (written) return {};
  AtomicWriteFailure& failure = written.error();
  if (failure.step == AtomicWriteFailure::Step::kRename)
    return fail(std::move(failure.error)
                    .context(fmt::format("renaming config temp {} → {}", failure.temporary.string(),
                                         path->string())));
  if (failure.temporary.empty()) return fail(std::move(failure.error));
  return fail(std::move(failure.error)
                  .context(fmt::format("writing config temp file {}", failure.temporary.string())));
  return {};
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
