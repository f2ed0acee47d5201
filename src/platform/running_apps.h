// Running applications and their launches and terminations, read from /proc.
//
// Only the user's own processes count, as on a desktop whose list of running
// applications is per session. Linux processes carry no bundle identifier,
// so one is derived: a known program (known_programs.h) named by the
// executable gives its identifier, any other flatpak process gives its
// flatpak id, and every other process has none. The executable name is the
// /proc/PID/exe link's; where that link cannot be read, the process name
// (comm, cut at 15 characters) and the basename of argv[0] stand in, and
// argv[0] also names a Windows program under Wine (a Windows path). A
// flatpak id names a whole sandbox (launcher, helpers, dialogs, children),
// so it never stands for a known program. A process that has exited but
// not been reaped (a zombie) has no identifier. A flatpak's id is the name
// in its /.flatpak-info, or FLATPAK_ID in its environment when its root
// cannot be entered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_programs.h"
#include "platform/seam.h"

namespace zentrel::platform {

struct RunningApp {
  pid_t pid = 0;
  std::optional<std::string> bundle_identifier;
  // For a process with an identifier: its pid in every pid namespace it is
  // in, outermost (ours) first ("NSpid"); a sandboxed program's windows name
  // it by the innermost. Empty when unknown.
  std::vector<pid_t> namespace_pids;
};

enum class ProcessEvent { kStarted, kExited };

class RunningApps {
 public:
  // Receives the bundle identifier of the application that launched or ended.
  using Handler = std::function<void(const std::string& bundle_identifier)>;

  virtual ~RunningApps() = default;

  // Every process of this user, in /proc order, each with its identifier if
  // it has one. Thread-safe; each call reads the system afresh.
  virtual std::vector<RunningApp> running_applications() = 0;

  // Subscribes `handler` to launches or terminations of applications that
  // have an identifier. Handlers run on the main thread (post_to_main) and
  // stay subscribed for the life of this object. Thread-safe.
  virtual void add_observer(ProcessEvent event, Handler handler) = 0;
};

// The real implementation: reads /proc and, once observed, polls it every
// second; a process's identifier comes from the row of `programs` naming it.
std::shared_ptr<RunningApps> make_system_running_apps(KnownPrograms programs);

// Scans a /proc-shaped tree (tests pass a tree of their own) for the
// processes of user `owner` (the owner of their folder). Entries that vanish
// or cannot be read mid-scan yield what could be read.
std::vector<RunningApp> scan_proc(KnownPrograms programs, const std::filesystem::path& proc_root,
                                  uid_t owner);

// A RunningApps over `proc_root` that polls every `poll_interval` while
// observed. Its destructor stops the poller.
std::shared_ptr<RunningApps> make_proc_running_apps(KnownPrograms programs,
                                                    std::filesystem::path proc_root,
                                                    std::chrono::milliseconds poll_interval);

}  // namespace zentrel::platform
