#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/duration_text.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

TEST(Error, DisplayForms) {
  Error e = errno_error("creating clip dir", "/x/y", ENOENT).context("saving clip");
  EXPECT_EQ(e.message(), "saving clip");
  EXPECT_EQ(e.chain(),
            "saving clip: creating clip dir /x/y: No such file or directory (os error 2)");
  EXPECT_EQ(e.report(),
            "saving clip\n\nCaused by:\n    creating clip dir /x/y\n"
            "    No such file or directory (os error 2)");
  EXPECT_EQ(Error("alone").report(), "alone");
}

// Callers decide by the kind of the innermost cause, whatever context the
// error gathered on its way out.
TEST(Error, KindComesFromTheCauseAndSurvivesContext) {
  const std::pair<int, ErrorKind> cases[] = {{ENOENT, ErrorKind::kNotFound},
                                             {ENOSPC, ErrorKind::kNoSpace},
                                             {EDQUOT, ErrorKind::kNoSpace},
                                             {ETIMEDOUT, ErrorKind::kTimedOut},
                                             {EACCES, ErrorKind::kOther}};
  for (const auto& [err, kind] : cases)
    EXPECT_EQ(errno_error("writing", "/x", err).context("saving clip").kind(), kind) << err;
  EXPECT_TRUE(
      Error("no room", ErrorKind::kNoSpace).context("a").context("b").is(ErrorKind::kNoSpace));
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
}

TEST(DurationText, LargestWholeUnitWithSignificantDigits) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {milliseconds{31207}, "31.207s"},
      {seconds{90}, "90s"},
      {nanoseconds{1'000'000'001}, "1.000000001s"},
      {microseconds{1500}, "1.5ms"},
      {nanoseconds{1'230'000}, "1.23ms"},
      {nanoseconds{12'345}, "12.345µs"},
      {nanoseconds{1500}, "1.5µs"},
      {nanoseconds{999}, "999ns"},
      {nanoseconds{0}, "0ns"},
      {nanoseconds{-5}, "0ns"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

TEST(Channel, BoundedRefusesWhenFullAndClosesWithLastSender) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2), SendError::kFull);
  auto tx2 = tx;
  EXPECT_EQ(*rx.recv_timeout(std::chrono::milliseconds(10)), 1);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), RecvError::kTimeout);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(tx2.try_send(3));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rx.recv_timeout(std::chrono::milliseconds(10)), 3);  // drained before closing
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), RecvError::kClosed);
}

TEST(Channel, SendAfterReceiverGoneIsClosed) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), SendError::kClosed);
}

TEST(Channel, WakesBlockedReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)tx.try_send(7);
  });
  EXPECT_EQ(rx.recv(), 7);
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Subprocess, CapturesOutputAndStatus) {
  auto run = run_and_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->status.describe(), "exit status: 3");
}

// A program that outlasts its time limit is killed and reaped; one that
// ends in time is reported as usual.
TEST(Subprocess, TimeLimitEndsAHungProgram) {
  auto hung = run_and_capture({"sleep", "60"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "sleep timed out after 300ms");
  EXPECT_TRUE(hung.error().is(ErrorKind::kTimedOut));
  // One that closes its output but lingers is hung too.
  auto lingering =
      run_and_capture({"sh", "-c", "exec >&- 2>&-; sleep 60"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(lingering);
  auto quick = run_and_capture({"sh", "-c", "echo hi"}, std::chrono::seconds(30));
  ASSERT_TRUE(quick) << quick.error().chain();
  EXPECT_EQ(quick->stdout_text, "hi\n");
  EXPECT_TRUE(quick->status.success());
}

// Another thread may end a watched run through the pid it was shown, for as
// long as the run holds it (also while the program lingers with its output
// closed); a run refused at once never gets going.
TEST(Subprocess, AWatchedRunCanBeEndedFromOutside) {
  for (const char* script : {"exec sleep 60", "exec >&- 2>&-; sleep 60"}) {
    SCOPED_TRACE(script);
    std::atomic<pid_t> shown{-1};
    std::atomic<int> released{0};
    std::thread killer([&] {
      ASSERT_TRUE(testing::wait_until([&] { return shown.load() > 0; }));
      // Closed output is seen before the pid is let go of: the kill still lands.
      ::kill(shown.load(), SIGKILL);
    });
    auto run = run_and_capture({"sh", "-c", script}, std::chrono::seconds(60),
                               ChildWatch{.adopt =
                                              [&](pid_t pid) {
                                                shown = pid;
                                                return true;
                                              },
                                          .release = [&] { ++released; }});
    killer.join();
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_EQ(released.load(), 1);
  }
  int released = 0;
  auto refused = run_and_capture(
      {"sleep", "60"}, std::chrono::seconds(60),
      ChildWatch{.adopt = [](pid_t) { return false; }, .release = [&] { ++released; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stopped");
  EXPECT_EQ(released, 0);
}

TEST(Subprocess, MissingProgramIsAnError) {
  auto child = Subprocess::spawn({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().chain(),
            "spawning /nonexistent/program: No such file or directory (os error 2)");
}

TEST(Subprocess, KillWaitAndHookRunInChild) {
  auto child =
      Subprocess::spawn({.argv = {"sleep", "30"}, .before_exec = [] { (void)!::nice(5); }});
  ASSERT_TRUE(child) << child.error().chain();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  auto nice_text = run_and_capture({"ps", "-o", "ni=", "-p", std::to_string(child->pid())});
  ASSERT_TRUE(nice_text);
  // Five steps nicer than we run (a test runner may itself run niced).
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(std::stoi(nice_text->stdout_text), std::min(ours + 5, 19));
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
}

TEST(Subprocess, DestructorReapsRunningChild) {
  pid_t pid;
  {
    auto child = Subprocess::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// Assigning over a Subprocess ends the child it held (killed and reaped)
// and takes the other's child and pipes; the moved-from one owns nothing.
TEST(Subprocess, MoveAssignmentEndsTheHeldChildAndTakesTheOther) {
  auto first = Subprocess::spawn({.argv = {"sleep", "30"}});
  auto second = Subprocess::spawn({.argv = {"sh", "-c", "read line; echo \"$line\""},
                                   .stdin_mode = Stdio::kPipe,
                                   .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(first && second);
  const pid_t first_pid = first->pid();
  const pid_t second_pid = second->pid();
  *first = std::move(*second);
  EXPECT_NE(::kill(first_pid, 0), 0);  // gone and reaped
  EXPECT_EQ(first->pid(), second_pid);
  EXPECT_EQ(second->pid(), -1);
  EXPECT_EQ(second->stdin_fd(), -1);
  ASSERT_EQ(::write(first->stdin_fd(), "hi\n", 3), 3);
  first->close_stdin();
  char buf[8] = {};
  EXPECT_EQ(::read(first->stdout_fd(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "hi\n");
  auto status = first->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// A child started by a thread that then ends keeps running: the parent-death
// signal is tied to the forking thread, so that thread must not be the
// short-lived caller.
TEST(Subprocess, ChildOfAShortLivedThreadOutlivesTheThread) {
  std::optional<Subprocess> child;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = ::gettid();
    auto spawned = Subprocess::spawn({.argv = {"sleep", "30"}});
    if (spawned) child.emplace(std::move(*spawned));
  });
  starter.join();
  ASSERT_TRUE(child);
  // The thread is fully gone (its parent-death duties done) once its task
  // entry disappears.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id);
  ASSERT_TRUE(
      testing::wait_until([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(5)));
  EXPECT_FALSE(testing::wait_until(
      [&] {
        auto ended = child->try_wait();
        return !ended || ended->has_value();
      },
      std::chrono::milliseconds(300)))
      << "the child died with the thread that started it";
}

// A program killed outright takes its children with it. A copy of this test
// process becomes a subreaper, so the orphaned grandchild is reparented to it
// and its end can be read exactly.
TEST(Subprocess, ChildDiesWhenTheProgramIsKilled) {
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    const pid_t program = ::fork();
    if (program == 0) {
      auto child = Subprocess::spawn({.argv = {"sleep", "20"}});
      const pid_t pid = child ? child->pid() : -1;
      (void)!::write(fds[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    pid_t grandchild = -1;
    if (::read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0)
      ::_exit(3);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    int status = 0;
    if (::waitpid(grandchild, &status, 0) != grandchild) ::_exit(4);
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2-4: set-up failed, 5: the child outlived the program";
}

// A descriptor opened elsewhere in the program without close-on-exec does not
// reach a child.
TEST(Subprocess, ChildGetsOnlyStandardDescriptors) {
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int high = ::fcntl(plain, F_DUPFD, 200);
  ::close(plain);
  ASSERT_GE(high, 200);
  auto run = run_and_capture({"readlink", "/proc/self/fd/" + std::to_string(high)});
  ::close(high);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_FALSE(run->status.success()) << "inherited: " << run->stdout_text;
  auto standard = run_and_capture({"readlink", "/proc/self/fd/1"});
  ASSERT_TRUE(standard);
  EXPECT_TRUE(standard->status.success());
}

}  // namespace
}  // namespace zentrel

namespace zentrel {
namespace {

// The last owner of a channel is a sender: releasing it must not touch the
// channel's lock after freeing it (caught by the sanitizer builds).
TEST(ChannelRelease, LastSenderOutlivingTheReceiverReleasesCleanly) {
  auto [tx, rx] = make_channel<int>(1);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), SendError::kClosed);
  Sender<int> last = std::move(tx);
}

}  // namespace
}  // namespace zentrel
