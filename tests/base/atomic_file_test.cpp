#include "base/atomic_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplacesTheTargetWithTheModeAskedForAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "list.txt";
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomically(target, "new text", {.mode = 0600}));
  EXPECT_EQ(read_file(target), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("list.txt"));
}

TEST(AtomicFile, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  write_file(target / "keep", "x");  // a non-empty folder cannot be replaced
  auto written = write_file_atomically(target, "text", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteFailure::Step::kRename);
  EXPECT_EQ(written.error().temporary.parent_path(), dir.path());
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.toml"));
  EXPECT_EQ(read_file(target / "keep"), "x");
}

TEST(AtomicFile, MissingFolderFailsBeforeAnythingIsWritten) {
  TempDir dir;
  auto written = write_file_atomically(dir.path() / "absent" / "f", "text", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteFailure::Step::kWriteTemporary);
  EXPECT_THAT(written.error().error.chain(), ::testing::HasSubstr("No such file"));
}

TEST(AtomicFile, LinksAreReplacedUnlessWrittenThrough) {
  TempDir dir;
  write_file(dir.path() / "real.toml", "old");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("../real.toml", dir.path() / "sub" / "link.toml");

  ASSERT_TRUE(write_file_atomically(dir.path() / "sub" / "link.toml", "through",
                                    {.write_through_link = true}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "sub" / "link.toml"));
  EXPECT_EQ(read_file(dir.path() / "real.toml"), "through");

  ASSERT_TRUE(write_file_atomically(dir.path() / "sub" / "link.toml", "replaced", {}));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "sub" / "link.toml"));
  EXPECT_EQ(read_file(dir.path() / "real.toml"), "through");
}

TEST(AtomicFile, BrokenLinkWrittenThroughIsAnErrorNamingIt) {
  TempDir dir;
  const fs::path link = dir.path() / "config.toml";
  fs::create_symlink(dir.path() / "gone.toml", link);
  auto written = write_file_atomically(link, "defaults", {.write_through_link = true});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().error.message(), ::testing::HasSubstr(link.string()));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.toml"));
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace zentrel
