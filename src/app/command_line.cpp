#include "app/command_line.h"

namespace zentrel::command_line {

Command parse(std::span<const std::string_view> args) {
  if (args.empty()) return Run{};
  const std::string_view option = args[0];
  // Anything else is left alone, as before: launchers add arguments of their own.
  if (option != "--clip") return Run{};
  if (args.size() < 2) return Invalid{"--clip needs a length: short or long"};
  if (args.size() > 2) return Invalid{"unexpected argument '" + std::string(args[2]) + "'"};
  if (args[1] == "short") return Clip{ClipLength::kShort};
  if (args[1] == "long") return Clip{ClipLength::kLong};
  return Invalid{"--clip takes short or long, not '" + std::string(args[1]) + "'"};
}

}  // namespace zentrel::command_line
