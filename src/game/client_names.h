// The game client's programs: executable names and window classes, each with
// the kind of client (player or studio) it runs.
//
// The one table of them; the App hands it to the platform facilities that
// name processes and windows with it. Any thread.
#pragma once

#include <span>

#include "platform/known_programs.h"

namespace zentrel::client_names {

// The rows: the player's programs (native, Wine, the Sober flatpak: its
// game executable "sober" and window class "org.vinegarhq.Sober"; the other
// programs of its sandbox, such as its dialogs "sober_services", are not the
// game) and the studio's (under Wine both WM_CLASS parts are the lower-cased
// program name, "robloxstudiobeta.exe"). Names are written as the programs
// write them: the platform compares executable names exactly, Windows
// program names (".exe") and window classes without regard to letter case.
std::span<const platform::KnownProgram> table();

}  // namespace zentrel::client_names
