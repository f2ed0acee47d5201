// The programs the platform recognises for the layers above it.
//
// The layer that knows the game's programs hands a table of their names to
// the facilities that recognise them (the running programs and the window
// list), which tag a process or window that a row names with that row's
// kind of client. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentrel::platform {

enum class ClientKind : uint8_t { kPlayer, kStudio };

// "player" or "studio", for log lines.
std::string_view name_of(ClientKind kind);

struct KnownProgram {
  // An executable file name or a WM_CLASS instance or class.
  std::string_view name;
  ClientKind kind;
};

// A table of known programs; its rows live in static storage.
using KnownPrograms = std::span<const KnownProgram>;

// The row of `programs` named exactly `name`; with `ignore_case`, ASCII
// letter case is ignored (window classes are written in many cases).
std::optional<KnownProgram> find_known_program(KnownPrograms programs, std::string_view name,
                                               bool ignore_case = false);

}  // namespace zentrel::platform
