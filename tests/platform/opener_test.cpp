// The desktop's opener for real: the file manager over a private session
// bus, else xdg-open (a stub on PATH).
#include "platform/opener.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/subprocess.h"
#include "platform/main_thread.h"
#include "support/dbus_fixtures.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using testing::NotifyServer;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;

// The real opener: the file manager over the bus, else xdg-open (a stub
// that records its arguments and, when told, stays open like a file manager
// run in the foreground).
class OpenerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  PrivateBus bus_{dir_.path()};
  void SetUp() override {
    testing::write_file(dir_.path() / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + log_.string() +
                            "\"\n"
                            "i=0\n"
                            "while [ -n \"$XDG_STUB_HOLD\" ] && [ ! -e \"$XDG_STUB_HOLD\" ] && "
                            "[ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                            "exit ${XDG_STUB_STATUS:-0}\n");
    ::chmod((dir_.path() / "bin" / "xdg-open").c_str(), 0755);
  }
  // Reveals `path` and waits for the outcome.
  Result<void> reveal(const fs::path& path) {
    auto [tx, rx] = make_channel<Result<void>>();
    desktop_->reveal(path, [tx](Result<void> done) mutable { (void)tx.try_send(std::move(done)); });
    auto outcome = rx.recv_timeout(std::chrono::seconds(10));
    if (!outcome) return fail("no outcome");
    return std::move(*outcome);
  }
  fs::path log_ = dir_.path() / "xdg-open.log";
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  std::shared_ptr<platform::Opener> desktop_ = platform::make_desktop_opener();
};

TEST_F(OpenerTest, RevealAsksTheFileManager) {
  NotifyServer server(dir_.path(), /*file_manager=*/true);
  platform::ensure_application();
  const fs::path clip = dir_.path() / "a b" / "ü\xFF.mp4";
  ASSERT_TRUE(reveal(clip));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"], "ShowItems");
  EXPECT_EQ(calls[0]["uris"],
            nlohmann::json({"file://" + dir_.path().string() + "/a%20b/%C3%BC%FF.mp4"}));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OpenerTest, WithoutFileManagerTheFolderOpens) {
  platform::ensure_application();
  ASSERT_TRUE(reveal(dir_.path() / "clip" / "landscape.mp4"));
  auto [tx, rx] = make_channel<Result<ExitStatus>>();
  auto report = [tx](Result<ExitStatus> status) mutable { (void)tx.try_send(std::move(status)); };
  auto opener = desktop_;
  ASSERT_TRUE(opener->open("-folder", report));
  auto status = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(testing::read_file(log_), (dir_.path() / "clip").string() + "\n./-folder\n");

  ScopedEnv failing("XDG_STUB_STATUS", "4");
  ASSERT_TRUE(opener->open("mailto:support@example.com", report));
  status = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 4);
  EXPECT_FALSE(reveal(dir_.path() / "x"));
}

// A launcher that keeps the file manager in the foreground holds up neither
// open() nor reveal(): both return while it still runs.
TEST_F(OpenerTest, LauncherThatStaysOpenHoldsUpNoCaller) {
  platform::ensure_application();
  const fs::path release = dir_.path() / "release";
  ScopedEnv hold("XDG_STUB_HOLD", release.string());
  auto [tx, rx] = make_channel<Result<ExitStatus>>();
  auto opener = desktop_;
  ASSERT_TRUE(opener->open(dir_.path().string(), [tx](Result<ExitStatus> status) mutable {
    (void)tx.try_send(std::move(status));
  }));
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  opener->reveal(dir_.path() / "clip.mp4", [revealed](Result<void>) { revealed->store(true); });
  EXPECT_FALSE(revealed->load());
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(300)).error(), RecvError::kTimeout)
      << "the launcher ended before it was released";

  testing::write_file(release, "");
  auto status = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_TRUE(testing::wait_until([&] { return revealed->load(); }));
}

// Runs only inside the test below, as a program of its own that starts a
// launcher which never ends and then exits.
TEST(OpenerInner, StartsAHungLauncherAndQuits) {
  const char* pid_file = std::getenv("XDG_STUB_PID");
  if (!pid_file) GTEST_SKIP() << "run by LaunchersEndWithTheProgram";
  ASSERT_TRUE(platform::make_desktop_opener()->open("/", nullptr));
  ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(pid_file).empty(); }));
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.substr(name_end + 2, 1) == "Z";
}

// A launcher that never ends (it waits for the file manager it runs) ends
// with the program: Quit once left them behind. What it started, the user's
// file manager, stays.
TEST_F(OpenerTest, LaunchersEndWithTheProgram) {
  const fs::path hung = dir_.path() / "hung";
  testing::write_file(hung / "xdg-open",
                      "#!/bin/sh\n"
                      "sleep 600 >/dev/null 2>&1 &\n"  // the file manager it started
                      "echo \"$$ $!\" > \"$XDG_STUB_PID\"\n"
                      "exec sleep 600 2>/dev/null\n");
  ::chmod((hung / "xdg-open").c_str(), 0755);
  const fs::path pid_file = dir_.path() / "launcher.pid";
  testing::write_file(pid_file, "");
  auto run = run_and_capture(
      {"env", "PATH=" + hung.string() + ":/usr/bin:/bin", "XDG_STUB_PID=" + pid_file.string(),
       fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=OpenerInner.StartsAHungLauncherAndQuits"},
      std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
  pid_t launcher = 0, started = 0;
  std::istringstream(testing::read_file(pid_file)) >> launcher >> started;
  ASSERT_GT(started, 0);
  const bool gone = testing::wait_until([&] { return ended(launcher); });
  if (!gone) ::kill(launcher, SIGKILL);
  EXPECT_TRUE(gone) << "the launcher outlived the program";
  EXPECT_FALSE(ended(started)) << "what the launcher started ended too";
  ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace zentrel
