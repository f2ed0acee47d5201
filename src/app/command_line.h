// What the command line asks for: run the program (no arguments), ask the
// running copy for a clip ("--clip short", "--clip long"), print the help or
// the version. Anything else is a usage error. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zentrel::command_line {

enum class ClipLength { kShort, kLong };

struct Run {};
struct Clip {
  ClipLength length;
};
struct Help {};
struct Version {};
struct Invalid {
  std::string reason;  // one line, for standard error
};
using Command = std::variant<Run, Clip, Help, Version, Invalid>;

// `args` without the program's name. GNU style: "--clip=short" is
// "--clip short", a unique prefix of a long option stands for it, and "--"
// ends the options (nothing may follow it).
Command parse(std::span<const std::string_view> args);

// Exit statuses, as GNU programs use them.
inline constexpr int kExitUsage = 2;

// The texts the command line prints.
// --help, on standard output.
std::string help_text();
// --version, on standard output.
std::string version_text();
// After an Invalid reason ("zentrel: {reason}"), on standard error.
inline constexpr std::string_view kTryHelp = "Try 'zentrel --help' for more information.";

}  // namespace zentrel::command_line
