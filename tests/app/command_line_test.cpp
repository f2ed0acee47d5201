#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrel::command_line {
namespace {

struct Case {
  std::vector<std::string_view> args;
  std::string expected;  // "run", "clip short", "clip long", or the start of the reason
};

std::string describe(const Command& command) {
  if (std::holds_alternative<Run>(command)) return "run";
  if (std::holds_alternative<Help>(command)) return "help";
  if (std::holds_alternative<Version>(command)) return "version";
  if (const auto* clip = std::get_if<Clip>(&command))
    return clip->length == ClipLength::kShort ? "clip short" : "clip long";
  return std::get<Invalid>(command).reason;
}

TEST(CommandLine, ParsesEachForm) {
  const std::vector<Case> cases = {
      {{}, "run"},
      {{"--clip", "short"}, "clip short"},
      {{"--clip", "long"}, "clip long"},
      {{"--clip"}, "--clip needs a length"},
      {{"--clip", "Short"}, "--clip takes short or long, not 'Short'"},
      {{"--clip", "short", "extra"}, "unexpected argument 'extra'"},
      {{"--clip=long"}, "clip long"},
      {{"--clip="}, "--clip takes short or long, not ''"},
      {{"--cl", "short"}, "clip short"},
      {{"--help"}, "help"},
      {{"--h"}, "help"},
      {{"--version"}, "version"},
      {{"--"}, "run"},
      {{"--", "x"}, "unexpected argument 'x'"},
      {{"--help", "x"}, "unexpected argument 'x'"},
      {{"--version=1"}, "option '--version' doesn't allow an argument"},
      {{"--any", "arguments"}, "unrecognized option '--any'"},
      {{"-h"}, "invalid option -- 'h'"},
      {{"-"}, "unexpected argument '-'"},
      {{"file.mp4"}, "unexpected argument 'file.mp4'"},
  };
  for (const auto& c : cases) {
    const std::string got = describe(parse(c.args));
    EXPECT_TRUE(got.starts_with(c.expected)) << "args: " << c.args.size() << " → " << got;
  }
}

}  // namespace
}  // namespace zentrel::command_line
