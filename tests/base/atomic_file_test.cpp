#include "base/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

// Wording that names the step, the temporary file and the target.
std::string writing(const fs::path& temporary, const fs::path& target) {
  return "writing " + temporary.string() + " for " + target.string();
}
std::string renaming(const fs::path& temporary, const fs::path& target) {
  return "renaming " + temporary.string() + " → " + target.string();
}
constexpr AtomicWriteOptions kWorded{.writing = writing, .renaming = renaming};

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
  auto written = write_file_atomically(target, "text", kWorded);
  ASSERT_FALSE(written);
  // "renaming {target}.tmp.{pid}.{n} → {target}" over the operating system's error.
  const std::string head = fmt::format("renaming {}.tmp.{}.", target.string(), ::getpid());
  const std::string& message = written.error().message();
  EXPECT_TRUE(message.starts_with(head) && message.ends_with(" → " + target.string())) << message;
  EXPECT_EQ(written.error().messages().size(), 2u) << written.error().chain();
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("config.toml"));
  EXPECT_EQ(read_file(target / "keep"), "x");
}

// A temporary name may be taken already: a process killed mid-save left
// its file, and the pid it had is ours now. The save goes on under another
// name and leaves that file alone.
TEST(AtomicFile, ATakenTemporaryNameIsPassedOver) {
  TempDir dir;
  // A failed save names the temporary it tried; later saves count on from it.
  const fs::path nowhere = dir.path() / "missing" / "x";
  auto probe = write_file_atomically(nowhere, "", kWorded);
  ASSERT_FALSE(probe);
  const std::string head = fmt::format("writing {}.tmp.{}.", nowhere.string(), ::getpid());
  const std::string& said = probe.error().message();
  ASSERT_TRUE(said.starts_with(head)) << said;
  const uint64_t tried = std::stoull(said.substr(head.size()));

  std::vector<std::string> left = {"config.toml"};
  for (uint64_t n = tried + 1; n <= tried + 8; ++n) {
    left.push_back(fmt::format("config.toml.tmp.{}.{}", ::getpid(), n));
    write_file(dir.path() / left.back(), "left by a killed process");
  }
  const fs::path target = dir.path() / "config.toml";
  auto saved = write_file_atomically(target, "saved", kWorded);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(read_file(target), "saved");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir.path()), left);
  EXPECT_EQ(read_file(dir.path() / left.back()), "left by a killed process");
}

TEST(AtomicFile, MissingFolderFailsBeforeAnythingIsWritten) {
  TempDir dir;
  const fs::path target = dir.path() / "absent" / "f";
  auto written = write_file_atomically(target, "text", kWorded);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), ::testing::StartsWith(fmt::format(
                                             "writing {}.tmp.{}.", target.string(), ::getpid())));
  EXPECT_THAT(written.error().chain(), ::testing::HasSubstr("No such file"));
  EXPECT_TRUE(written.error().is(ErrorKind::kNotFound)) << "the cause's kind is kept";

  // Without wording: the operating system's error alone.
  auto bare = write_file_atomically(target, "text", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().messages().size(), 1u) << bare.error().chain();
  EXPECT_THAT(bare.error().message(), ::testing::HasSubstr("No such file"));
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
  EXPECT_THAT(written.error().message(), ::testing::HasSubstr(link.string()));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.toml"));
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace zentrel
