#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/utf8.h"
#include "platform/app_id.h"
#include "platform/folders.h"

namespace zentrel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// The keys of the [Desktop Entry] group.
struct EntryKeys {
  std::optional<std::string> exec;
  bool hidden = false;
  bool switched_off = false;
};

EntryKeys read_keys(const std::string& text) {
  EntryKeys keys;
  bool in_group = false;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string_view line = ascii::trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      in_group = line == kGroup;
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    const std::string_view key = ascii::trim(line.substr(0, eq));
    const std::string_view value = ascii::trim(line.substr(eq + 1));
    if (key == "Exec") keys.exec = std::string(value);
    if (key == "Hidden") keys.hidden = value == "true";
    // GNOME's own switch for a startup program: the entry stays but is skipped.
    if (key == "X-GNOME-Autostart-enabled") keys.switched_off = value == "false";
  }
  return keys;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Undoes the escapes of a desktop-entry string value (\s \n \t \r \\).
std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// Characters an Exec argument may hold without quotes.
bool plain_exec_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

std::string path_env() {
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

// The program an Exec line's first argument runs: a bare name is looked up
// on PATH, as the desktop does.
std::optional<fs::path> resolved_command(const std::string& command) {
  if (command.find('/') != std::string::npos) return fs::path(command);
  return find_on_path(command, path_env());
}

// `text` as a desktop-entry string value.
std::string string_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string undouble_percent(std::string_view arg) {
  std::string out;
  for (size_t i = 0; i < arg.size(); ++i) {
    out += arg[i];
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::string_view describe(AutostartStatus status) {
  switch (status) {
    case AutostartStatus::kEnabled:
      return "enabled";
    case AutostartStatus::kAbsent:
      return "absent";
    case AutostartStatus::kHidden:
      return "hidden";
    case AutostartStatus::kOtherProgram:
      return "runs another program";
  }
  return "unknown";
}

std::optional<fs::path> autostart_entry_path() {
  const std::optional<fs::path> config = config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / "zentrel.desktop";
}

Result<std::string> exec_value(const fs::path& program) {
  const std::string& text = program.native();
  if (!utf8::is_valid(text))
    return fail(fmt::format("program path {} is not UTF-8", utf8::lossy(text)));
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain_exec_char)) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(fmt::format("program path {} holds a control character", utf8::lossy(text)));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  // The string-value escape applies on top of the Exec quoting.
  return string_value(quoted);
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    // An empty entry is the current folder, which a login session's is not
    // worth trusting: skipped.
    const std::string_view folder = path_env.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(folder) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

fs::path launch_command(const fs::path& program, std::string_view path_env) {
  const std::optional<fs::path> found = find_on_path(program.filename().native(), path_env);
  if (found && same_file(*found, program)) return program.filename();
  return program;
}

std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
  const std::string text = unescape_string_value(value);
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) {
          arg += text[i++];
          continue;
        }
        arg += c;
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') arg += text[i++];
    }
    args.push_back(undouble_percent(arg));
  }
  return args;
}

AutostartStatus autostart_status(const fs::path& program) {
  const std::optional<fs::path> path = autostart_entry_path();
  if (!path) return AutostartStatus::kAbsent;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return AutostartStatus::kAbsent;
  std::ostringstream text;
  text << in.rdbuf();
  const EntryKeys keys = read_keys(text.str());
  if (keys.hidden || keys.switched_off) return AutostartStatus::kHidden;
  if (!keys.exec) return AutostartStatus::kOtherProgram;
  const std::optional<std::vector<std::string>> args = exec_arguments(*keys.exec);
  if (!args || args->empty()) return AutostartStatus::kOtherProgram;
  const std::optional<fs::path> runs = resolved_command(args->front());
  if (!runs || !same_file(*runs, program)) return AutostartStatus::kOtherProgram;
  return AutostartStatus::kEnabled;
}

Result<void> register_autostart(const fs::path& program) {
  if (!program.is_absolute())
    return fail(fmt::format("program path {} is not absolute", program.string()));
  const std::optional<fs::path> path = autostart_entry_path();
  if (!path) return fail("no home folder to hold the autostart entry");
  const fs::path command = launch_command(program, path_env());
  Result<std::string> exec = exec_value(command);
  if (!exec) return fail(std::move(exec.error()));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(errno_error("creating", path->parent_path(), ec));
  const std::string entry = fmt::format(
      "{}\n"
      "Type=Application\n"
      "Name=Zentrel\n"
      "Comment=Keeps the last moments of your game ready to save as a clip\n"
      "Exec={}\n"
      "TryExec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kGroup, *exec, string_value(command.native()), kAppId);
  auto written = write_file_atomically(*path, entry, {.mode = 0644});
  if (!written) return fail(std::move(written.error()).context("writing " + path->string()));
  return {};
}

Result<void> unregister_autostart() {
  const std::optional<fs::path> path = autostart_entry_path();
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail(errno_error("removing", *path, ec));
  return {};
}

}  // namespace zentrel::platform
