#include "base/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "base/duration_text.h"
#include "base/mutex.h"
#include "base/threads.h"

namespace zentrel {
namespace {

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error().context("creating pipe"));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// The pipe for one standard stream of a child: none unless `mode` asks.
Result<Pipe> stdio_pipe(Stdio mode) {
  if (mode != Stdio::kPipe) return Pipe{};
  return make_pipe();
}

// Points `target` of the child at a pipe end or /dev/null. Runs after fork:
// async-signal-safe calls only.
bool redirect(Stdio mode, int pipe_end, int target) {
  if (mode == Stdio::kInherit) return true;
  int fd = pipe_end;
  if (mode == Stdio::kNull) {
    fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0) return false;
  }
  if (::dup2(fd, target) < 0) return false;
  return true;
}

// Every child is forked by this one thread, which lives as long as the
// process. The kernel sends a child's parent-death signal when the *thread*
// that forked it ends, not the process: a child forked by a short-lived
// thread (a clip worker's helper, a test's thread) would otherwise be killed
// as soon as that thread returns. Callers hand over a child body and block
// until the fork is done. Never destroyed (threads may fork up to exit).
class Forker {
 public:
  using Body = void (*)(const void* arg);

  // The forker of this process; a forked copy of the program gets its own.
  static Forker& instance() {
    static Mutex mu;
    static Forker* forker = nullptr;
    static pid_t owner = -1;
    MutexLock lock(mu);
    if (!forker || owner != ::getpid()) {
      forker = new Forker();  // a copy inherited over fork() has no thread: leaked
      owner = ::getpid();
      spawn_detached([f = forker] { f->serve(); });
    }
    return *forker;
  }

  // The child's pid, or -errno when fork failed. `body` runs in the child
  // and must not return.
  pid_t fork_with(Body body, const void* arg) EXCLUDES(mu_) {
    Job job{body, arg};
    MutexLock lock(mu_);
    while (pending_ != nullptr) idle_.wait(mu_);
    pending_ = &job;
    wake_.notify_all();
    while (!job.done) idle_.wait(mu_);
    return job.result;
  }

 private:
  struct Job {
    Body body;
    const void* arg;
    pid_t result = -1;
    bool done = false;
  };

  [[noreturn]] void serve() EXCLUDES(mu_) {
    // Signals belong to the threads that wait for them, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        MutexLock lock(mu_);
        while (pending_ == nullptr) wake_.wait(mu_);
        job = pending_;
      }
      pid_t pid = ::fork();
      if (pid == 0) job->body(job->arg);
      const pid_t result = pid < 0 ? -errno : pid;
      MutexLock lock(mu_);
      job->result = result;
      job->done = true;
      pending_ = nullptr;
      idle_.notify_all();
    }
  }

  Mutex mu_;
  CondVar wake_;
  CondVar idle_;
  Job* pending_ GUARDED_BY(mu_) = nullptr;
};

// What the child side of a fork needs, all of it built before the fork: no
// allocation after it.
struct ChildPlan {
  const SpawnOptions* options;
  char* const* argv;
  pid_t parent;
  int in_read, out_write, err_write;
  int status_write;
};

[[noreturn]] void report_and_exit(int status_write) {
  int e = errno;
  (void)!::write(status_write, &e, sizeof e);
  ::_exit(127);
}

// Runs in the child after fork: async-signal-safe calls only.
[[noreturn]] void run_child(const void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  // Die with the program, even when it is killed outright; if it already
  // ended between fork and here, the signal will never come: leave now.
  if (!plan.options->outlive_program) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.status_write);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Restore default signal handling the parent may have changed.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGUSR1, SIG_DFL);
  ::signal(SIGUSR2, SIG_DFL);
  const SpawnOptions& options = *plan.options;
  if (!redirect(options.stdin_mode, plan.in_read, STDIN_FILENO) ||
      !redirect(options.stdout_mode, plan.out_write, STDOUT_FILENO) ||
      !redirect(options.stderr_mode, plan.err_write, STDERR_FILENO))
    report_and_exit(plan.status_write);
  // Only standard input, output and error cross exec: a descriptor some
  // other part of the program opened without close-on-exec (a log file, a
  // socket) is not the child's business. The status pipe is close-on-exec
  // already.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(plan.status_write);
  for (int fd : options.keep_fds)
    if (fd > STDERR_FILENO && ::fcntl(fd, F_SETFD, 0) != 0) report_and_exit(plan.status_write);
  if (options.before_exec) options.before_exec();
  ::execvp(plan.argv[0], plan.argv);
  report_and_exit(plan.status_write);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    if (name) return fmt::format("signal: {} (SIG{})", *signal, name);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

ExitStatus ExitStatus::from_wait_status(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// What a child reports through its status pipe before exec: 0 once the
// program runs (the pipe closes on exec), else the errno that stopped it.
int exec_errno(const OwnedFd& status_read) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  return n == sizeof child_errno ? child_errno : 0;
}

Result<Subprocess> Subprocess::spawn(SpawnOptions options) {
  if (options.argv.empty()) return fail("spawning a child: empty argument list");
  const std::string context = fmt::format("spawning {}", options.argv[0]);
  auto in = stdio_pipe(options.stdin_mode);
  if (!in) return fail(std::move(in.error()).context(context));
  auto out = stdio_pipe(options.stdout_mode);
  if (!out) return fail(std::move(out.error()).context(context));
  auto err = stdio_pipe(options.stderr_mode);
  if (!err) return fail(std::move(err.error()).context(context));
  // Build everything the child needs before fork: no allocation after it.
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Reports exec failures back to the parent.
  auto status_pipe = make_pipe();
  if (!status_pipe) return fail(std::move(status_pipe.error()).context(context));

  const ChildPlan plan{&options,
                       argv.data(),
                       ::getpid(),
                       in->read_end.get(),
                       out->write_end.get(),
                       err->write_end.get(),
                       status_pipe->write_end.get()};
  const pid_t pid = Forker::instance().fork_with(run_child, &plan);
  if (pid < 0) return fail(os_error(-pid).context(context));

  Subprocess child;
  child.child_ = OwnedChild(pid);
  child.stdin_ = std::move(in->write_end);
  child.stdout_ = std::move(out->read_end);
  child.stderr_ = std::move(err->read_end);
  // Only the child's copies of its ends stay open now; the status pipe
  // then reads end-of-file once the program runs.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  status_pipe->write_end.reset();
  if (const int child_errno = exec_errno(status_pipe->read_end); child_errno != 0) {
    // The child never ran the program; reaping it is all that is left.
    (void)child.wait();
    return fail(os_error(child_errno).context(context));
  }
  return child;
}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    let_go_ = std::exchange(other.let_go_, false);
  }
  return *this;
}

void OwnedChild::end() {
  if (pid_ > 0 && !status_ && !let_go_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child; its status no longer matters.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

Result<void> Subprocess::kill(int signal) {
  const pid_t pid = child_.pid();
  if (pid <= 0 || child_.status()) return {};
  if (::kill(pid, signal) != 0 && errno != ESRCH)
    return fail(os_error().context(fmt::format("signalling process {}", pid)));
  return {};
}

Result<std::optional<ExitStatus>> Subprocess::try_wait() {
  if (child_.status()) return child_.status();
  const pid_t pid = child_.pid();
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error().context(fmt::format("waiting for process {}", pid)));
  if (r == 0) return std::optional<ExitStatus>{};
  child_.set_status(ExitStatus::from_wait_status(wstatus));
  return child_.status();
}

Result<ExitStatus> Subprocess::wait() {
  if (child_.status()) return *child_.status();
  const pid_t pid = child_.pid();
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error().context(fmt::format("waiting for process {}", pid)));
  child_.set_status(ExitStatus::from_wait_status(wstatus));
  return *child_.status();
}

void Subprocess::detach() { child_.let_go(); }

int Subprocess::take_stdin() { return stdin_.release(); }

void Subprocess::close_stdin() { stdin_.reset(); }

namespace {

Error timed_out(const std::string& program, std::chrono::milliseconds limit) {
  return Error(fmt::format("{} timed out after {}", program, duration_text(limit)),
               ErrorKind::kTimedOut);
}

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// A captured child under the watch; every way out lets the watch go of it
// before the child is reaped.
struct Watched {
  Subprocess& child;
  const ChildWatch& watch;
  bool held = true;

  void release() {
    if (!held) return;
    held = false;
    watch.release();
  }
  ~Watched() { release(); }
  // Kills and reaps the child that outran `limit`.
  Error time_out(const std::string& program, Millis limit) {
    release();
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return timed_out(program, limit);
  }
};

// Reads both pipes into `run` until they close, or until the deadline when
// there is a time limit (the child is then killed).
Result<void> read_output(Watched& watched, const std::string& program,
                         std::optional<Millis> time_limit, SteadyTime deadline, CapturedRun& run) {
  pollfd fds[2] = {{watched.child.stdout_fd(), POLLIN, 0}, {watched.child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    int wait_ms = -1;
    if (time_limit) {
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(watched.time_out(program, *time_limit));
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error().context(fmt::format("reading output of {}", program)));
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return {};
}

// Sleeps until `pid` has ended (true) or `deadline` has passed (false),
// leaving it unreaped so the pid stays ours. None when the kernel gives no
// pidfd (ENOSYS before Linux 5.3, or no descriptor left): the caller looks
// at the child in turns instead.
std::optional<bool> sleep_until_end(pid_t pid, SteadyTime deadline) {
  // By number: the C library's header of Debian 12 declares it without C
  // linkage.
  const OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return std::nullopt;
  for (;;) {
    // Rounded up, so a wake-up by the timeout is never before the deadline.
    const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd.get(), POLLIN, 0};
    const int ready =
        ::poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::nullopt;
  }
}

// Waits for the child whose output has closed; with a time limit, a child
// that lingers past the deadline still counts as hung.
Result<ExitStatus> wait_for_end(Watched& watched, const std::string& program,
                                std::optional<Millis> time_limit, SteadyTime deadline) {
  if (time_limit) {
    if (const std::optional<bool> ended = sleep_until_end(watched.child.pid(), deadline)) {
      if (!*ended) return fail(watched.time_out(program, *time_limit));
      watched.release();
      return watched.child.wait();
    }
  }
  while (time_limit) {
    // Looked at without reaping, so the pid stays ours until released.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(watched.child.pid()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      watched.release();
    auto ended =
        watched.held ? Result<std::optional<ExitStatus>>(std::nullopt) : watched.child.try_wait();
    if (!ended) return fail(ended.error());
    if (ended->has_value()) return **ended;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(watched.time_out(program, *time_limit));
    ::usleep(10'000);
  }
  watched.release();
  return watched.child.wait();
}

Result<CapturedRun> capture(std::vector<std::string> argv, std::optional<Millis> time_limit,
                            const ChildWatch& watch) {
  std::string program = argv.empty() ? std::string() : argv[0];
  auto child = Subprocess::spawn(SpawnOptions{.argv = std::move(argv),
                                              .stdin_mode = Stdio::kNull,
                                              .stdout_mode = Stdio::kPipe,
                                              .stderr_mode = Stdio::kPipe});
  if (!child) return fail(child.error());
  if (!watch.adopt(child->pid())) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail("stopped");
  }
  Watched watched{*child, watch};
  const SteadyTime deadline = std::chrono::steady_clock::now() + time_limit.value_or(Millis(0));
  CapturedRun run;
  if (auto read = read_output(watched, program, time_limit, deadline, run); !read)
    return fail(read.error());
  auto status = wait_for_end(watched, program, time_limit, deadline);
  if (!status) return fail(status.error());
  run.status = *status;
  return run;
}

}  // namespace

Result<CapturedRun> run_and_capture(std::vector<std::string> argv) {
  return capture(std::move(argv), std::nullopt, ChildWatch{});
}

Result<CapturedRun> run_and_capture(std::vector<std::string> argv,
                                    std::chrono::milliseconds time_limit) {
  return capture(std::move(argv), time_limit, ChildWatch{});
}

Result<CapturedRun> run_and_capture(std::vector<std::string> argv,
                                    std::chrono::milliseconds time_limit, const ChildWatch& watch) {
  return capture(std::move(argv), time_limit, watch);
}

}  // namespace zentrel
