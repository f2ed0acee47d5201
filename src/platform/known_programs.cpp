#include "platform/known_programs.h"

#include <algorithm>

#include "base/mutex.h"

namespace zentrel::platform {
namespace {

struct Installed {
  Mutex mu;
  std::span<const KnownProgram> table GUARDED_BY(mu);
};

Installed& installed() {
  static Installed state;
  return state;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void set_known_programs(std::span<const KnownProgram> table) {
  Installed& state = installed();
  MutexLock lock(state.mu);
  state.table = table;
}

std::optional<KnownProgram> find_known_program(std::string_view name, bool ignore_case) {
  Installed& state = installed();
  std::span<const KnownProgram> table;
  {
    MutexLock lock(state.mu);
    table = state.table;
  }
  for (const KnownProgram& row : table) {
    const bool same = ignore_case
                          ? std::ranges::equal(name, row.name,
                                               [](char a, char b) { return lower(a) == lower(b); })
                          : name == row.name;
    if (same) return row;
  }
  return std::nullopt;
}

}  // namespace zentrel::platform
