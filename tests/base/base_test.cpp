#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/duration_text.h"
#include "base/error.h"
#include "base/subprocess.h"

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
  EXPECT_EQ(std::stoi(nice_text->stdout_text), 5);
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

}  // namespace
}  // namespace zentrel
