#include "platform/known_programs.h"

#include <algorithm>

namespace zentrel::platform {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view name_of(ClientKind kind) {
  switch (kind) {
    case ClientKind::kPlayer:
      return "player";
    case ClientKind::kStudio:
      return "studio";
  }
  return "client";
}

std::optional<KnownProgram> find_known_program(KnownPrograms programs, std::string_view name,
                                               bool ignore_case) {
  for (const KnownProgram& row : programs) {
    const bool same = ignore_case
                          ? std::ranges::equal(name, row.name,
                                               [](char a, char b) { return lower(a) == lower(b); })
                          : name == row.name;
    if (same) return row;
  }
  return std::nullopt;
}

}  // namespace zentrel::platform
