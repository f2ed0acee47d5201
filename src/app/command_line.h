// What the command line asks for: ask the running copy for a clip ("--clip
// short", "--clip long"), or run the program (no arguments, or arguments not
// starting with --clip, which are ignored). Pure; any thread.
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
struct Invalid {
  std::string reason;  // one line, for standard error
};
using Command = std::variant<Run, Clip, Invalid>;

// `args` without the program's name.
Command parse(std::span<const std::string_view> args);

// The usage line printed after an Invalid reason.
inline constexpr std::string_view kUsage = "usage: zentrel [--clip short|long]";

}  // namespace zentrel::command_line
