// One running copy per user, whichever install it comes from. Two
// guards, both atomic, taken first thing at start on the main thread:
//
// - the session-bus name app.zentrel.Zentrel (platform/clip_bus.h), never
//   queued: of two launches at the same instant only one gets it, and the
//   other asks the holder to show itself, then ends;
// - an exclusive flock(2) on the pid file "zentrel.pid" in the runtime
//   folder ($XDG_RUNTIME_DIR/zentrel, private to the user; else the
//   temporary folder's "zentrel"), held for the whole run: the guard where
//   there is no session bus, and between copies that see different buses.
//
// The lock ends with the process however it ends, so a stale file never
// counts; the file holds the holder's pid for people and scripts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/fd.h"
#include "notifications/banners.h"
#include "platform/folders.h"

namespace zentrel::single_instance {

inline constexpr const char* kPidFileName = "zentrel.pid";

// The pid file's place: "{runtime}/zentrel/zentrel.pid" when the session has
// a runtime folder, the folder "zentrel" made there (mode 0700) and opened
// with the private checks; else, or when that folder is refused (a link,
// not a folder, another user's: logged at WARN), "{temp}/zentrel/zentrel.pid"
// under the same checks. Fails only when neither can be used.
Result<std::filesystem::path> pid_file_of(const platform::TempFolder& temp);

// The exclusive lock on a pid file, held while this value lives.
struct PidLock {
  OwnedFd fd;
  std::filesystem::path path;
};

// Takes the lock on `pid_file` without waiting (made with mode 0600 when
// missing, never through a link, never another user's file) and writes this
// process's pid into it. None when another process holds the lock; an error
// when the file cannot be used. A file its holder removed while we opened it
// is opened again.
Result<std::optional<PidLock>> lock_pid_file(const std::filesystem::path& pid_file);

// The pid `pid_file` records, if it reads as one (positive, decimal).
std::optional<pid_t> recorded_pid(const std::filesystem::path& pid_file);

// Returns when this is the only copy, holding both guards (or those there
// are: without a bus or a usable pid file, logged); otherwise logs INFO
// "another instance is running (pid {pid}); exiting", has the "Already
// running" banner shown (by the running copy when it answers the bus,
// else posted through `banners`, waiting up to 3 s for the server) and ends
// the process with status 0. The running copy posts that banner again for
// each later launch. Main thread, once; makes the application object.
void ensure_only_one_or_exit(const platform::TempFolder& temp, notify::Banners& banners);

// What a later launch brings up besides the banner (the Zentrel window), once
// there is one to show. Main thread, as the later launches are answered.
void on_later_launch(std::function<void()> show);

// Removes the pid file this process holds the lock of (quitting); without
// that lock, pid_file_of(`temp`) when it holds this process's pid. A file
// of another process stays. Any thread.
void remove_own_pid_file(const platform::TempFolder& temp);

}  // namespace zentrel::single_instance
