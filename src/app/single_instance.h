// One running copy per user: a pid file in the session's runtime folder
// ($XDG_RUNTIME_DIR/zentrel, private to the user) or, without one, in the
// per-user temporary folder, checked early in start-up, before any other
// thread exists.
//
// Process ids are reused, so a recorded id counts as a running copy only
// when that process runs this same program (its /proc/{pid}/exe), not merely
// when it is alive. Main thread, once.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "notifications/banners.h"
#include "platform/folders.h"

namespace zentrel::single_instance {

inline constexpr const char* kPidFileName = "zentrel.pid";

// The pid file's place: "{runtime}/zentrel/zentrel.pid" when the session has
// a runtime folder, the folder "zentrel" made there (mode 0700) and opened
// with the private checks; else "{temp root}/zentrel.pid". Refused, with the
// folder named, when "zentrel" there is a link, not a folder or another
// user's, or when `temp` has no folder.
Result<std::filesystem::path> pid_file_of(const platform::TempFolder& temp);

// Returns when this is the only copy (having recorded its pid); otherwise
// logs, posts the "Already running" banner, waits 200 ms for it to reach the
// notification server and ends the process with status 0.
// The pid file is pid_file_of(`temp`); without one (logged) the start goes
// on unchecked. The banner goes out through `banners`.
void ensure_only_one_or_exit(const platform::TempFolder& temp, notify::Banners& banners);

// The pid of another running copy recorded in `pid_file`, if any. An
// unreadable or garbled file, a dead process, our own pid or a process
// running another program count as none.
std::optional<pid_t> other_instance(const std::filesystem::path& pid_file);

// Whether process `pid` runs the same executable file as this process.
bool runs_this_program(pid_t pid);

// Replaces the content of `pid_file` with this process's pid in decimal.
// Failures are ignored.
void record_own_pid(const std::filesystem::path& pid_file);

// Removes pid_file_of(`temp`) when it holds this process's pid
// (quitting); a file naming another process stays. Any thread.
void remove_own_pid_file(const platform::TempFolder& temp);

}  // namespace zentrel::single_instance
