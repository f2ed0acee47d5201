// Running applications and their launches and terminations, read from /proc.
//
// Only the user's own processes count, as on a desktop whose list of running
// applications is per session. A process is a game client when a known
// program (known_programs.h) names its executable: the name is the
// /proc/PID/exe link's; where that link cannot be read, the process name
// (comm, cut at 15 characters) and the basename of argv[0] stand in, and
// argv[0] also names a Windows program under Wine (a Windows path). A
// process in a flatpak sandbox carries the sandbox's flatpak id, which names
// the whole sandbox (launcher, helpers, dialogs, children), so it never
// stands for a known program. A process that has exited but not been reaped
// (a zombie) runs no program: it is no client and has no sandbox. A
// flatpak's id is the name in its /.flatpak-info, or FLATPAK_ID in its
// environment when its root cannot be entered.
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
  // The kind of game client it runs; none for any other program.
  std::optional<ClientKind> client;
  // The flatpak id of the sandbox it runs in, for any flatpak process.
  std::optional<std::string> sandbox;
  // The name that told the client (exe link, comm or argv[0]); for another
  // process its exe link's name, else its comm. Empty when none can be read
  // and for a zombie.
  std::string executable;
  // For a process with an identity (a client or a sandbox): its pid in
  // every pid namespace it is in, outermost (ours) first ("NSpid"); a
  // sandboxed program's windows name it by the innermost. Empty when
  // unknown.
  std::vector<pid_t> namespace_pids;

  // Launches and terminations are told for these processes only.
  bool has_identity() const { return client.has_value() || sandbox.has_value(); }
};

enum class ProcessEvent { kStarted, kExited };

class RunningApps {
 public:
  // Told that a process with an identity launched or ended; the caller looks
  // again to learn what runs.
  using Handler = std::function<void()>;

  virtual ~RunningApps() = default;

  // Every process of this user, in /proc order. Thread-safe. While
  // observed, the answer of the latest periodic look (at most one poll
  // interval old); otherwise a look now.
  virtual std::vector<RunningApp> running_applications() = 0;

  // Subscribes `handler` to launches or terminations of processes that have
  // an identity, or whose identity changed (the same pid running another
  // client or sandbox). Handlers run on the main thread (post_to_main) and
  // stay subscribed for the life of this object. Thread-safe.
  virtual void add_observer(ProcessEvent event, Handler handler) = 0;
};

// The real implementation: reads /proc and, once observed, looks at it
// every second on a thread of its own; a client's kind comes from the row of
// `programs` naming it.
std::shared_ptr<RunningApps> make_system_running_apps(KnownPrograms programs);

// Looks at a /proc-shaped tree (tests pass a tree of their own) for the
// processes of user `owner` (the owner of their folder), remembering what it
// read: a process is read again when its /proc entry is new and its
// /proc/PID/stat start time or comm differ from the last look's (a reused
// pid), or when its exe link changed (it runs another program; the link of
// each process is looked at every `exe_every_looks` looks). A process is
// trusted this way only once it was read when it had run a few seconds:
// programs rename themselves (Wine) and enter their sandboxes right after
// starting. Its answers are a fresh scan_proc's, but for a process long
// past its start that renames itself or changes its user without running
// another program. Not thread-safe.
class ProcScanner {
 public:
  ProcScanner(KnownPrograms programs, std::filesystem::path proc_root, uid_t owner,
              int exe_every_looks = 1);
  ~ProcScanner();
  ProcScanner(ProcScanner&&) noexcept;
  ProcScanner& operator=(ProcScanner&&) noexcept;

  // Entries that vanish or cannot be read mid-scan yield what could be read.
  std::vector<RunningApp> scan();
  // How many processes the last scan read in full.
  size_t last_read_count() const { return last_read_count_; }

  struct Known;  // what the last look saw

 private:
  KnownPrograms programs_;
  std::filesystem::path proc_root_;
  uid_t owner_;
  int exe_every_looks_;
  std::unique_ptr<Known> known_;
  size_t last_read_count_ = 0;
};

// One look with nothing remembered: every process read in full.
std::vector<RunningApp> scan_proc(KnownPrograms programs, const std::filesystem::path& proc_root,
                                  uid_t owner);

// A RunningApps over `proc_root` that looks every `poll_interval` while
// observed. Its destructor stops the poller.
std::shared_ptr<RunningApps> make_proc_running_apps(KnownPrograms programs,
                                                    std::filesystem::path proc_root,
                                                    std::chrono::milliseconds poll_interval);

}  // namespace zentrel::platform
