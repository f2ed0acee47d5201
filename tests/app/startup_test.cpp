#include "app/startup.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

class Eject : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(volumes() / "Zentrel");
    fs::create_directories(volumes() / "Zentrel 1.4.2");
    fs::create_directories(volumes() / "Other");
    // Records each invocation's arguments, one line per child.
    testing::write_file(tool(), "#!/bin/sh\necho \"$@\" >> '" + record().string() + "'\n");
    fs::permissions(tool(), fs::perms::owner_all);
    roots_ = {.volumes_dir = volumes(),
              .applications_prefix = "/Applications/",
              .volumes_prefix = "/Volumes/",
              .detach_program = tool()};
  }
  fs::path volumes() const { return dir_.path() / "Volumes"; }
  fs::path tool() const { return dir_.path() / "hdiutil"; }
  fs::path record() const { return dir_.path() / "calls.txt"; }

  TempDir dir_;
  startup::EjectRoots roots_;
};

TEST_F(Eject, DetachesEveryMatchingVolumeWhenRunFromApplications) {
  EXPECT_EQ(startup::detach_install_volumes_if_present(
                "/Applications/Zentrel.app/Contents/MacOS/zentrel", roots_),
            2u);
  ASSERT_TRUE(testing::wait_until([&] {
    auto text = testing::read_file(record());
    return std::count(text.begin(), text.end(), '\n') == 2;
  }));
  const auto calls = testing::read_file(record());
  EXPECT_NE(calls.find("detach " + (volumes() / "Zentrel").string() + " -quiet\n"),
            std::string::npos);
  EXPECT_NE(calls.find("detach " + (volumes() / "Zentrel 1.4.2").string() + " -quiet\n"),
            std::string::npos);
}

TEST_F(Eject, DoesNothingElsewhere) {
  for (const char* exe : {"/Volumes/Zentrel/Zentrel.app/Contents/MacOS/zentrel",
                          "/home/me/Applications/Zentrel.app/Contents/MacOS/zentrel"})
    EXPECT_EQ(startup::detach_install_volumes_if_present(exe, roots_), 0u) << exe;
  EXPECT_FALSE(fs::exists(record()));
}

// Paths in the log: quotes, backslashes and control characters escaped.
TEST(QuotedForLog, EscapesWhatWouldReadAmbiguously) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Clips", R"("/home/me/Clips")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("tab\tdel\x7f"), R"("tab\u{9}del\u{7f}")"},
      {"Vidéos", R"("Vidéos")"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(startup::quoted_for_log(text), logged) << text;
}

}  // namespace
}  // namespace zentrel
