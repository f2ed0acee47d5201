// Child processes started from an argument vector, never through a shell.
//
// A Subprocess owns its child and its pipe ends (moves are plain member
// moves): destroying one whose child was neither waited for nor detached
// kills the child with SIGKILL and reaps it, so no child
// outlives its owner by accident. Every child also gets SIGKILL as its
// parent-death signal, so none outlives the program, even one killed
// outright. Methods of one Subprocess are not
// thread-safe; different Subprocess objects are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace zentrel {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code == 0; }
  // "exit status: {n}" or "signal: {n} ({NAME})".
  std::string describe() const;
  static ExitStatus from_wait_status(int wstatus);
};

// A child process of ours until it is reaped or let go: dropping one that
// still runs kills it (SIGKILL) and reaps it.
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  OwnedChild(OwnedChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        status_(std::exchange(other.status_, std::nullopt)),
        let_go_(std::exchange(other.let_go_, false)) {}
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild() { end(); }

  pid_t pid() const { return pid_; }
  // How it ended, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }
  void set_status(ExitStatus status) { status_ = status; }
  // Gives up ownership: the child is neither killed nor reaped by us.
  void let_go() { let_go_ = true; }

 private:
  // Kills and reaps a child that is still ours.
  void end();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool let_go_ = false;
};

enum class Stdio { kInherit, kNull, kPipe };

struct SpawnOptions {
  // argv[0] is the program: an absolute path, or a name looked up on PATH.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // Descriptors the child keeps under the same numbers besides standard
  // input, output and error (e.g. a pipe end named on its command line).
  // Every other descriptor is closed across exec.
  std::vector<int> keep_fds;
  // Children die with the program (even on SIGKILL) unless this is set: for
  // what the user keeps using after we quit, such as a file manager window.
  bool outlive_program = false;
  // Runs in the child between fork and exec. Only async-signal-safe calls
  // (setpriority, setpgid, ...) belong here.
  std::function<void()> before_exec;
};

class Subprocess {
 public:
  static Result<Subprocess> spawn(SpawnOptions options);

  Subprocess(Subprocess&&) noexcept = default;
  Subprocess& operator=(Subprocess&&) noexcept = default;

  pid_t pid() const { return child_.pid(); }

  // Sends `signal`; a child already reaped is not signalled.
  Result<void> kill(int signal);
  // Reaps the child if it has ended; nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Gives up ownership: the child is neither killed nor reaped by us.
  void detach();

  // Pipe ends when the matching Stdio was kPipe, else -1. Owned by this
  // object; take_* hands ownership to the caller.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  int take_stdin();
  // Closes our end of the child's standard input (end of input for it).
  void close_stdin();

 private:
  Subprocess() = default;

  // Declared first so it is dropped last: the child sees its pipes close
  // before it is killed.
  OwnedChild child_;
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
};

// Result of running a program to completion with its output captured.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv with standard input from /dev/null, captures both outputs and
// waits. Errors only when the program cannot be started or waited for.
Result<CapturedRun> run_and_capture(std::vector<std::string> argv);
// The same with a time limit: a program still running after `time_limit` is
// killed (SIGKILL) and reaped, and the run fails with "{program} timed out
// after {limit}" (the limit as duration_text writes it; kind kTimedOut).
Result<CapturedRun> run_and_capture(std::vector<std::string> argv,
                                    std::chrono::milliseconds time_limit);

// Who is told about the child of a run: adopt() gets its pid right after the
// start (false: it is killed at once and the run fails with "stopped"),
// release() comes before it is reaped, so a pid held between the two always
// names this child and another thread may signal it meanwhile.
struct ChildWatch {
  std::function<bool(pid_t)> adopt = [](pid_t) { return true; };
  std::function<void()> release = [] {};
};
// The same, with the child shown to `watch`.
Result<CapturedRun> run_and_capture(std::vector<std::string> argv,
                                    std::chrono::milliseconds time_limit, const ChildWatch& watch);

}  // namespace zentrel
