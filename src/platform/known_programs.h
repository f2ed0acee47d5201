// The programs the platform names for the layers above it.
//
// Linux gives processes no bundle identifier and windows no application
// name, so the platform derives both from a table of program names that the
// layer knowing the programs hands in once, at start-up. Until then no
// program is known. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zentrel::platform {

struct KnownProgram {
  // An executable file name, a flatpak id, or a WM_CLASS instance or class.
  std::string_view name;
  // Reported as the bundle identifier of the program's processes.
  std::string_view bundle_identifier;
  // Reported as the owner name of the program's windows.
  std::string_view window_owner;
};

// Installs `table`, which must outlive every later reader (static storage).
// A later call replaces the table.
void set_known_programs(std::span<const KnownProgram> table);

// The row named exactly `name`; with `ignore_case`, ASCII letter case is
// ignored (window classes are written in many cases).
std::optional<KnownProgram> find_known_program(std::string_view name, bool ignore_case = false);

}  // namespace zentrel::platform
