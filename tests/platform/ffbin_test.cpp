#include "platform/ffbin.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A tree standing in for the machine: a bundle, the three fixed folders and a
// login shell that records each run and prints the file "shell-answer".
class Tree {
 public:
  Tree() {
    write_file(root() / "zsh",
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "echo run >> \"$here/shell-runs\"\n"
               "sleep \"$(cat \"$here/shell-delay\" 2>/dev/null || echo 0)\"\n"
               "cat \"$here/shell-answer\"\n");
    fs::permissions(root() / "zsh", fs::perms(0755));
  }

  const fs::path& root() const { return dir_.path(); }

  ffbin::SearchRoots roots() const {
    return ffbin::SearchRoots{
        .exe_path = root() / "Zentrel.app/Contents/MacOS/zentrel",
        .fixed_dirs = {root() / "usr/local/bin", root() / "usr/bin", root() / "bin"},
        .login_shell = root() / "zsh",
    };
  }

  // Creates `rel` with the permission bits `mode`.
  fs::path file(const std::string& rel, int mode = 0755) const {
    fs::path p = root() / rel;
    write_file(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms(mode));
    return p;
  }

  int shell_runs() const {
    std::string runs = testing::read_file(root() / "shell-runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

 private:
  TempDir dir_;
};

constexpr const char* kBundle = "Zentrel.app/Contents/Resources/ffmpeg";

struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, int>> files;          // relative path, mode
  std::vector<std::pair<std::string, std::string>> links;  // link → target (relative)
  const char* shell_answer;  // relative to the tree; nullptr: prints nothing
  bool sandboxed;
  const char* expected;  // relative path; nullptr: not found
  int shell_runs;
  const char* log;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsFirstExecutableInOrder) {
  const LookupCase& c = GetParam();
  Tree tree;
  for (auto& [rel, mode] : c.files) tree.file(rel, mode);
  for (auto& [link, target] : c.links) {
    fs::create_directories((tree.root() / link).parent_path());
    fs::create_symlink(tree.root() / target, tree.root() / link);
  }
  if (c.shell_answer)
    write_file(tree.root() / "shell-answer", (tree.root() / c.shell_answer).string() + "\n");
  ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID",
                    c.sandboxed ? std::optional<std::string>("com.zentrel") : std::nullopt);
  LogCapture logs;

  auto found = ffbin::find_with(tree.roots());

  if (c.expected) {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tree.root() / c.expected);
    EXPECT_TRUE(
        logs.contains(fmt::format(fmt::runtime(c.log), (tree.root() / c.expected).string())))
        << ::testing::PrintToString(logs.lines());
  } else {
    EXPECT_FALSE(found) << found->string();
    EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.lines());
  }
  EXPECT_EQ(tree.shell_runs(), c.shell_runs);
}

constexpr const char* kNotFound =
    "WARN could not resolve ffmpeg to an absolute path — `sudo apt install ffmpeg` if missing";

INSTANTIATE_TEST_SUITE_P(
    Ffbin, Lookup,
    ::testing::Values(LookupCase{"BundleBeatsUsrLocal",
                                 {{kBundle, 0755}, {"usr/local/bin/ffmpeg", 0755}},
                                 {},
                                 nullptr,
                                 false,
                                 kBundle,
                                 0,
                                 "INFO resolved ffmpeg (bundled) → {}"},
                      LookupCase{"UsrLocalWithoutShell",
                                 {{"usr/local/bin/ffmpeg", 0755}, {"usr/bin/ffmpeg", 0755}},
                                 {},
                                 "usr/bin/ffmpeg",
                                 false,
                                 "usr/local/bin/ffmpeg",
                                 0,
                                 "INFO resolved ffmpeg → {}"},
                      LookupCase{"NonExecutableSkipped",
                                 {{"usr/local/bin/ffmpeg", 0644}, {"usr/bin/ffmpeg", 0755}},
                                 {},
                                 nullptr,
                                 false,
                                 "usr/bin/ffmpeg",
                                 0,
                                 "INFO resolved ffmpeg → {}"},
                      LookupCase{"OtherExecuteBitIsEnough",
                                 {{"usr/local/bin/ffmpeg", 0601}},
                                 {},
                                 nullptr,
                                 false,
                                 "usr/local/bin/ffmpeg",
                                 0,
                                 "INFO resolved ffmpeg → {}"},
                      LookupCase{"FolderAndDanglingLinkSkippedLinkFollowed",
                                 {{"usr/local/bin/ffmpeg/x", 0755}, {"real/ffmpeg", 0755}},
                                 {{"usr/bin/ffmpeg", "gone"}, {"bin/ffmpeg", "real/ffmpeg"}},
                                 nullptr,
                                 false,
                                 "bin/ffmpeg",
                                 0,
                                 "INFO resolved ffmpeg → {}"},
                      LookupCase{"LoginShellAnswers",
                                 {{"elsewhere/ffmpeg", 0755}},
                                 {},
                                 "elsewhere/ffmpeg",
                                 false,
                                 "elsewhere/ffmpeg",
                                 1,
                                 "INFO resolved ffmpeg via login shell → {}"},
                      LookupCase{"LoginShellAnswerNotExecutable",
                                 {{"elsewhere/ffmpeg", 0644}},
                                 {},
                                 "elsewhere/ffmpeg",
                                 false,
                                 nullptr,
                                 1,
                                 kNotFound},
                      LookupCase{
                          "LoginShellPrintsNothing", {}, {}, nullptr, false, nullptr, 1, kNotFound},
                      LookupCase{"SandboxRunsNoShell",
                                 {{"elsewhere/ffmpeg", 0755}},
                                 {},
                                 "elsewhere/ffmpeg",
                                 true,
                                 nullptr,
                                 0,
                                 kNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ffbin, MissingShellIsNotFound) {
  Tree tree;
  auto roots = tree.roots();
  roots.login_shell = tree.root() / "no-such-shell";
  LogCapture logs;
  EXPECT_FALSE(ffbin::find_with(roots));
  EXPECT_TRUE(logs.contains(kNotFound));
}

TEST(Ffbin, CachedAnswerSurvivesDeletion) {
  Tree tree;
  fs::path tool = tree.file("usr/bin/ffmpeg");
  ffbin::Locator locator(tree.roots());
  EXPECT_EQ(locator.get(), tool);
  fs::remove(tool);
  LogCapture logs;
  EXPECT_EQ(locator.get(), tool);
  EXPECT_TRUE(logs.lines().empty());  // no second search
}

TEST(Ffbin, FailureIsNotCachedSoInstallingLaterWorks) {
  Tree tree;
  ffbin::Locator locator(tree.roots());
  EXPECT_EQ(locator.get(), std::nullopt);
  fs::path tool = tree.file("usr/bin/ffmpeg");
  EXPECT_EQ(locator.get(), tool);
  EXPECT_EQ(tree.shell_runs(), 1);
}

TEST(Ffbin, ConcurrentCallersShareOneSearch) {
  Tree tree;
  tree.file("elsewhere/ffmpeg");
  write_file(tree.root() / "shell-answer", (tree.root() / "elsewhere/ffmpeg").string());
  write_file(tree.root() / "shell-delay", "0.3");
  ffbin::Locator locator(tree.roots());
  std::vector<std::optional<fs::path>> answers(4);
  std::vector<std::thread> callers;
  for (auto& answer : answers)
    callers.emplace_back([&locator, slot = &answer] { *slot = locator.get(); });
  for (auto& t : callers) t.join();
  for (auto& answer : answers) EXPECT_EQ(answer, tree.root() / "elsewhere/ffmpeg");
  EXPECT_EQ(tree.shell_runs(), 1);
}

TEST(Ffbin, LocatorCanBePointedAtABundle) {
  Tree tree;
  fs::path tool = tree.file(kBundle);
  ffbin::Locator locator(ffbin::SearchRoots::system());
  locator.reset(ffbin::SearchRoots{.exe_path = tree.roots().exe_path});
  EXPECT_EQ(locator.get(), tool);
}

// The real bundled stand-in without the system encoder it runs. A system
// ffmpeg cannot take the command lines the stand-in translates, so it never
// answers in the stand-in's place: with none the user hears that ffmpeg is
// missing, with a working one that Zentrel's own encoder is broken.
TEST(Ffbin, BrokenBundledStandInIsNeverReplacedByTheSystemEncoder) {
  struct Case {
    const char* name;
    const char* system_script;  // nullptr: no system ffmpeg
    bool reported_broken;
  };
  const Case cases[] = {
      {"NoSystemEncoder", nullptr, false},
      {"SystemEncoderRuns", "#!/bin/sh\nexit 0\n", true},
      {"SystemEncoderFailsToo", "#!/bin/sh\nexit 1\n", false},
  };
  const fs::path bundled = testing::bundle_dir() / "Resources" / "ffmpeg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    testing::ScopedEnv real("ZENTREL_REAL_FFMPEG", (tree.root() / "no-ffmpeg").string());
    ffbin::SearchRoots roots{.exe_path = testing::bundle_dir() / "MacOS" / "zentrel",
                             .fixed_dirs = {tree.root() / "usr/bin"}};
    if (c.system_script) {
      write_file(tree.root() / "usr/bin/ffmpeg", c.system_script);
      fs::permissions(tree.root() / "usr/bin/ffmpeg", fs::perms(0755));
    }
    LogCapture logs;
    const ffbin::Search search = ffbin::search_with(roots);
    EXPECT_EQ(search.found, std::nullopt);
    const std::string text = ffbin::missing_text(search);
    if (c.reported_broken) {
      EXPECT_EQ(search.broken_bundle, bundled);
      EXPECT_EQ(text, fmt::format("Zentrel's encoder at {} does not start, though ffmpeg is "
                                  "installed at {}. Reinstall Zentrel.",
                                  bundled.string(), (tree.root() / "usr/bin/ffmpeg").string()));
    } else {
      EXPECT_EQ(search.broken_bundle, std::nullopt);
      EXPECT_TRUE(text.starts_with("ffmpeg not found. Install it with `sudo apt install ffmpeg`"))
          << text;
      EXPECT_TRUE(logs.contains(kNotFound)) << ::testing::PrintToString(logs.lines());
    }
    // The locator keeps what it found wrong for the banner.
    const ffbin::Locator locator(roots);
    EXPECT_EQ(locator.get(), std::nullopt);
    EXPECT_EQ(locator.broken_bundle(), search.broken_bundle);
    EXPECT_EQ(locator.missing_text(), text);
  }
  // With its encoder back, the stand-in answers.
  EXPECT_EQ(ffbin::find_with({.exe_path = testing::bundle_dir() / "MacOS" / "zentrel"}), bundled);
}

}  // namespace
}  // namespace zentrel
