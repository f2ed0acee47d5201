// Another local user who made the program's temporary folder first (a
// folder of theirs, a link) never stops it: the real program starts, warns
// naming the owner, records in a fresh private folder and saves clips.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

struct Plant {
  const char* name;
  std::function<bool(const fs::path& ours)> make;  // false: cannot here
  const char* warned;                              // in the WARN, after the folder's name
};

void PrintTo(const Plant& plant, std::ostream* out) { *out << plant.name; }

class PlantedTempFolderProgram : public ::testing::TestWithParam<Plant> {
 protected:
  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  testing::ProgramFixture program_;
};

TEST_P(PlantedTempFolderProgram, StartsWarnsAndRecords) {
  const fs::path planted = program_.root() / "tmp" / "zentrel";
  if (!GetParam().make(planted)) GTEST_SKIP() << "needs root to chown";
  program_.write_config("output_dir = \"" + clips().string() +
                        "\"\nbuffer_seconds = 30\nshort_clip_seconds = 5\n"
                        "long_clip_seconds = 10\nalso_vertical = false\n"
                        "capture_method = \"screen-area\"\nstart_at_login = false\n"
                        "seen_onboarding = true\n");
  ASSERT_TRUE(program_.start_game("640x360+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40))) << program_.log();
  EXPECT_NE(
      program_.log().find("WARN temporary folder " + planted.string() + " " + GetParam().warned),
      std::string::npos)
      << program_.log();
  Result<fs::path> clip = fail("not asked");
  testing::wait_until(
      [&] {
        auto run = run_and_capture({testing::program_path().string(), "--clip", "short"});
        if (!run) return true;
        if (run->status.code == 0) {
          clip = fs::path(run->stdout_text.substr(0, run->stdout_text.find('\n')));
          return true;
        }
        clip = fail(run->stderr_text);
        return run->stderr_text.find("nothing recorded yet") == std::string::npos;
      },
      seconds(20));
  ASSERT_TRUE(clip) << clip.error().chain() << program_.log();
  EXPECT_TRUE(fs::is_regular_file(*clip));
  // Nothing of ours went into the planted folder.
  if (fs::is_directory(fs::symlink_status(planted))) {
    EXPECT_TRUE(fs::is_empty(planted)) << "the planted folder untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Program, PlantedTempFolderProgram,
                         ::testing::Values(Plant{"AnotherUsersFolder",
                                                 [](const fs::path& ours) {
                                                   fs::create_directory(ours);
                                                   ::chmod(ours.c_str(), 0777);
                                                   // Only root can hand a folder to another user;
                                                   // CI runs as root.
                                                   return ::chown(ours.c_str(), 12345, 12345) == 0;
                                                 },
                                                 "belongs to uid 12345"},
                                           Plant{"ALink",
                                                 [](const fs::path& ours) {
                                                   fs::create_directory_symlink("/", ours);
                                                   return true;
                                                 },
                                                 "is a link owned by"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentrel
