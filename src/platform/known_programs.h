// The programs the platform names for the layers above it.
//
// Linux gives processes no bundle identifier and windows no application
// name, so the platform derives both from a table of program names that the
// layer knowing the programs hands to the facilities that name them (the
// running programs and the window list). Pure.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zentrel::platform {

struct KnownProgram {
  // An executable file name or a WM_CLASS instance or class.
  std::string_view name;
  // Reported as the bundle identifier of the program's processes.
  std::string_view bundle_identifier;
  // Reported as the owner name of the program's windows.
  std::string_view window_owner;
};

// A table of known programs; its rows live in static storage.
using KnownPrograms = std::span<const KnownProgram>;

// The row of `programs` named exactly `name`; with `ignore_case`, ASCII
// letter case is ignored (window classes are written in many cases).
std::optional<KnownProgram> find_known_program(KnownPrograms programs, std::string_view name,
                                               bool ignore_case = false);

}  // namespace zentrel::platform
