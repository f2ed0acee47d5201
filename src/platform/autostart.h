// Starting the program at login: the desktop's autostart entry
// "$XDG_CONFIG_HOME/autostart/zentrel.desktop" (else ~/.config/autostart).
//
// The entry counts as registered only when it is present, not hidden or
// switched off, and its Exec line runs exactly the given program (a bare
// command name found on PATH as it); an entry left by another copy of the
// program is not ours. An entry the user switched off in the desktop's own
// startup settings (Hidden=true, X-GNOME-Autostart-enabled=false) reads as
// kHidden. All functions read the environment and the file on each call and
// are thread-safe (writes are atomic replacements).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrel::platform {

enum class AutostartStatus {
  kEnabled,       // present and runs the program
  kAbsent,        // no entry (or no home folder to look in)
  kHidden,        // Hidden=true or X-GNOME-Autostart-enabled=false
  kOtherProgram,  // runs something else, such as another copy
};
std::string_view describe(AutostartStatus status);

// The entry's path; none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path();

AutostartStatus autostart_status(const std::filesystem::path& program);
// Writes an entry that runs `program` (an absolute path) as
// launch_command() names it, with the same TryExec (so the desktop skips the
// entry once the program is gone) and the installed icon (kAppId),
// replacing any entry there. Fails for a path a desktop entry cannot hold
// (not UTF-8, control characters) and when the file cannot be written.
Result<void> register_autostart(const std::filesystem::path& program);

// How the entry names `program`: its bare file name when that name, looked
// up in `path_env` (PATH's value) as a shell would, is this very program, as
// for an installed copy (/usr/bin/zentrel); the full path otherwise, as for
// a copy in a build tree.
std::filesystem::path launch_command(const std::filesystem::path& program,
                                     std::string_view path_env);
// The first executable regular file `name` in the folders of `path_env`.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_env);
// Removes the entry; no entry is success.
Result<void> unregister_autostart();

// `program` as one Exec argument: as it is when it holds only letters,
// digits and "/._+-"; else in double quotes with `"`, `` ` ``, `$` and `\`
// escaped, "%" doubled; then escaped as a desktop-entry string value. Fails
// as register_autostart() does.
Result<std::string> exec_value(const std::filesystem::path& program);
// The arguments of an Exec value, the reverse of the above (field codes
// other than "%%" are left as written); none when the quoting is broken.
std::optional<std::vector<std::string>> exec_arguments(std::string_view value);

}  // namespace zentrel::platform
