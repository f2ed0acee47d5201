#include "app/command_line.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/version.h"

namespace zentrel::command_line {
namespace {

constexpr std::array<std::string_view, 3> kLongOptions = {"--clip", "--help", "--version"};

// The long option `word` names (a unique prefix is enough), or why not.
std::variant<std::string_view, Invalid> long_option(std::string_view word) {
  std::optional<std::string_view> found;
  for (std::string_view option : kLongOptions) {
    if (option == word) return option;
    if (!option.starts_with(word)) continue;
    if (found) return Invalid{fmt::format("option '{}' is ambiguous", word)};
    found = option;
  }
  if (!found) return Invalid{fmt::format("unrecognized option '{}'", word)};
  return *found;
}

Command clip_length(std::string_view length) {
  if (length == "short") return Clip{ClipLength::kShort};
  if (length == "long") return Clip{ClipLength::kLong};
  return Invalid{fmt::format("--clip takes short or long, not '{}'", length)};
}

}  // namespace

Command parse(std::span<const std::string_view> args) {
  if (args.empty()) return Run{};
  std::string_view word = args[0];
  if (word == "--") {
    if (args.size() == 1) return Run{};
    return Invalid{fmt::format("unexpected argument '{}'", args[1])};
  }
  if (!word.starts_with("--")) {
    if (word.starts_with("-") && word.size() > 1)
      return Invalid{fmt::format("invalid option -- '{}'", word.substr(1, 1))};
    return Invalid{fmt::format("unexpected argument '{}'", word)};
  }
  std::optional<std::string_view> value;
  if (const size_t equals = word.find('='); equals != std::string_view::npos) {
    value = word.substr(equals + 1);
    word = word.substr(0, equals);
  }
  const auto named = long_option(word);
  if (const auto* invalid = std::get_if<Invalid>(&named)) return *invalid;
  const std::string_view option = std::get<std::string_view>(named);
  size_t used = 1;
  if (option == "--clip" && !value) {
    if (args.size() < 2) return Invalid{"--clip needs a length: short or long"};
    value = args[1];
    used = 2;
  } else if (option != "--clip" && value) {
    return Invalid{fmt::format("option '{}' doesn't allow an argument", option)};
  }
  if (args.size() > used) return Invalid{fmt::format("unexpected argument '{}'", args[used])};
  if (option == "--help") return Help{};
  if (option == "--version") return Version{};
  return clip_length(*value);
}

std::string help_text() {
  return "Usage: zentrel [OPTION]\n"
         "Keep a rolling recording of the Roblox game window and save the last seconds as a\n"
         "clip on a hotkey. Without options, Zentrel starts in the panel's tray.\n"
         "\n"
         "  --clip=LENGTH   ask the running Zentrel to save a clip and wait for it; LENGTH\n"
         "                    is 'short' or 'long' (the lengths set in Settings); prints\n"
         "                    the saved clip's path\n"
         "  --help          display this help and exit\n"
         "  --version       output version information and exit\n"
         "\n"
         "Exit status: 0 if OK (with --clip: the clip was saved), 1 if Zentrel or the clip\n"
         "request failed (the reason on standard error), 2 for a usage error.\n"
         "\n"
         "Files (under $XDG_CONFIG_HOME, $XDG_STATE_HOME or $XDG_CACHE_HOME when set):\n"
         "  ~/.config/Zentrel/config.toml         settings (every key: man zentrel)\n"
         "  ~/.local/state/zentrel/zentrel.log    the log\n"
         "  ~/.cache/zentrel/games-cache.json     names of games already looked up\n"
         "  ~/.cache/zentrel/thumbnails/          pictures of the newest clips\n"
         "  $XDG_RUNTIME_DIR/zentrel/zentrel.pid  the running copy's process id\n"
         "\n"
         "Report bugs to: " ZENTREL_SUPPORT_EMAIL "\n";
}

std::string version_text() { return fmt::format("zentrel {}\n", kVersion); }

}  // namespace zentrel::command_line
