#include "config/folder_bookmark.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/output_folder.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace folder_bookmark;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Base64, EncodesAndDecodesStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RejectsAnythingNotCanonical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "invalid length 2: not a multiple of 4"},  // missing "=" pad
      {"Zg=", "invalid length 3: not a multiple of 4"},
      {"Zm9vY", "invalid length 5: not a multiple of 4"},
      {"Zh==", "invalid last symbol at offset 1: stray bits"},
      {"Zm9=", "invalid last symbol at offset 2: stray bits"},
      {"Zg==Zg==", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zm-v", "invalid byte 0x2D at offset 2"},  // URL-safe alphabet
      {"Zm_v", "invalid byte 0x5F at offset 2"},
      {"Zm9v\nZm9v", "invalid length 9: not a multiple of 4"},
      {"Zm9 ", "invalid byte 0x20 at offset 3"},
      {"Zm\x80v", "invalid byte 0x80 at offset 2"},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().chain(), error);
  }
}

TEST(Bookmark, RoundTripsRealFolders) {
  TempDir dir;
  for (const char* name : {"Roblox Clips", "clips ü ✓", "a\nb"}) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    auto bookmark = make_bookmark(folder);
    ASSERT_TRUE(bookmark) << name;
    EXPECT_EQ(resolve_bookmark(*bookmark), folder);
  }
}

TEST(Bookmark, CannotBeMadeOfWhatIsNoFolder) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  LogCapture log;
  EXPECT_EQ(make_bookmark(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(make_bookmark(dir.path() / "file"), std::nullopt);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN bookmark generation failed for " + (dir.path() / "missing").string() +
                    ": reading folder " + (dir.path() / "missing").string() +
                    ": No such file or directory (os error 2)",
                "WARN bookmark generation failed for " + (dir.path() / "file").string() + ": " +
                    (dir.path() / "file").string() + " is not a folder",
            }));
  fs::create_directories(dir.path() / "bad\xFF");
  EXPECT_EQ(make_bookmark(dir.path() / "bad\xFF"), std::nullopt);
  EXPECT_EQ(log.lines().size(), 2u);  // no line for a name that is not UTF-8
}

TEST(Bookmark, GoneFolderResolvesToNothing) {
  TempDir dir;
  const fs::path folder = dir.path() / "clips";
  fs::create_directories(folder);
  auto bookmark = make_bookmark(folder);
  ASSERT_TRUE(bookmark);
  fs::remove(folder);
  LogCapture log;
  EXPECT_EQ(resolve_bookmark(*bookmark), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN bookmark resolve failed: reading folder " +
                                     folder.string() + ": No such file or directory (os error 2)"});
  testing::write_file(folder, "now a file");
  EXPECT_EQ(resolve_bookmark(*bookmark), std::nullopt);
  EXPECT_TRUE(
      log.contains("WARN bookmark resolve failed: " + folder.string() + " is not a folder"));
}

TEST(Bookmark, UndecodableOrDamagedTextResolvesToNothing) {
  TempDir dir;
  auto good = make_bookmark(dir.path());
  ASSERT_TRUE(good);
  const std::string record = *base64_decode(*good);
  std::string newer = record;
  newer[4] = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good->substr(0, good->size() - 1), "WARN bookmark base64 decode failed: invalid length"},
      {base64_encode("hello"), "WARN bookmark resolve failed: not a folder bookmark"},
      {base64_encode(record.substr(0, record.size() - 1)),
       "WARN bookmark resolve failed: bookmark record has the wrong length"},
      {base64_encode(record + "/"),
       "WARN bookmark resolve failed: bookmark record has the wrong length"},
      {base64_encode(newer), "WARN bookmark resolve failed: unsupported bookmark version 2"},
  };
  for (const auto& [text, line] : cases) {
    LogCapture log;
    EXPECT_EQ(resolve_bookmark(text), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with(line)) << log.lines()[0];
  }
}

TEST(OutputFolder, ChoiceWinsOnceMadeAndLatestPickCounts) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());  // where the defaults put their folder
  const ConfigStore config(dir.path() / "config" / "Zentrel" / "config.toml");
  OutputFolder folder(config);
  EXPECT_EQ(folder.effective("/configured"), "/configured");
  EXPECT_EQ(folder.effective(), config.cached()->output_dir);
  folder.choose(dir.path() / "first");
  folder.choose(dir.path() / "second");
  EXPECT_EQ(folder.effective("/configured"), dir.path() / "second");
  EXPECT_EQ(folder.effective(), dir.path() / "second");
}

}  // namespace
}  // namespace zentrel
