// What start-up and Quit do with the staging folders in a temporary folder
// another running copy shares: that copy's are left alone, a dead one's go.
#include <signal.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/controller.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SharedStaging, AnotherRunningCopysEntriesAreLeftAlone) {
  testing::TempDir root;
  const platform::TempFolder temp(root.path());
  auto staging = temp.open("clip-staging");
  ASSERT_TRUE(staging) << staging.error().chain();
  auto other = Subprocess::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(other);
  auto dead = Subprocess::spawn({.argv = {"true"}});
  ASSERT_TRUE(dead);
  const pid_t dead_pid = dead->pid();
  ASSERT_TRUE(dead->wait());
  // Made just now by the live process; by the same pid long before it
  // started (a dead owner whose pid came back); by a process that is gone.
  const fs::path live = staging->path() / fmt::format("{}-{}", other->pid(), now_ns());
  const fs::path reused = staging->path() / fmt::format("{}-1", other->pid());
  const fs::path gone = staging->path() / fmt::format("{}-{}", dead_pid, now_ns());
  for (const fs::path& entry : {live, reused, gone})
    testing::write_file(entry / "000000-seg-000001.ts", "ts");

  auto left = controller::recover_staging(temp);
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(left->removed, 2u);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(gone));

  testing::write_file(gone / "000000-seg-000001.ts", "ts");
  auto cleared = controller::clear_staging(temp);
  ASSERT_TRUE(cleared) << cleared.error().chain();
  EXPECT_EQ(*cleared, 1u);
  EXPECT_TRUE(fs::exists(live)) << "Quit leaves the other copy's clip alone";
  EXPECT_FALSE(fs::exists(gone));

  (void)other->kill(SIGKILL);
  (void)other->wait();
  ASSERT_TRUE(controller::clear_staging(temp));
  EXPECT_FALSE(fs::exists(live)) << "once its owner is gone";
}

}  // namespace
}  // namespace zentrel
