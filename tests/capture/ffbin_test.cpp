/*
 * Checks which path the ffmpeg lookup returns, using temporary folder trees in place of the real
 * machine. The table-driven cases build a Tree, hand its roots to find_with and compare three
 * results: the path, the log line and how often the login shell ran. Later tests put a Locator
 * over the same kind of roots to check that a found path is kept, a failed search is repeated and
 * concurrent callers share one search. The last test uses the real bundle, where the answer
 * depends on ZENTREL_REAL_FFMPEG.
 */
#include "capture/ffbin.h"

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

// A tree standing in for the machine: a bundle, the five fixed folders and a
// login shell that records each run and prints the file "shell-answer".
class Tree {
 public:
  // The script finds its files through $0, so it must be started by its path in the tree. Without
  // shell-delay it sleeps 0 seconds; without shell-answer, cat prints nothing to standard output
  // and the script ends with a failure status.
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

  // The order of fixed_dirs is part of what is tested: with ffmpeg in both usr/local/bin and
  // usr/bin, the first of the two has to win.
  ffbin::SearchRoots roots() const {
    return ffbin::SearchRoots{
        .exe_path = root() / "Zentrel.app/Contents/MacOS/zentrel",
        .fixed_dirs = {root() / "opt/homebrew/bin", root() / "usr/local/bin",
                       root() / "opt/local/bin", root() / "usr/bin", root() / "bin"},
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

  // The script appends one line per start, so counting newlines counts runs. Before the first run
  // there is no shell-runs file, and callers expect 0 then.
  int shell_runs() const {
    std::string runs = testing::read_file(root() / "shell-runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

 private:
  TempDir dir_;
};

constexpr const char* kBundle = "Zentrel.app/Contents/Resources/ffmpeg";

struct LookupCase {
  // Becomes the suffix of the gtest name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::pair<std::string, int>> files;          // relative path, mode
  std::vector<std::pair<std::string, std::string>> links;  // link → target (relative)
  const char* shell_answer;  // relative to the tree; nullptr: prints nothing
  bool sandboxed;
  const char* expected;  // relative path; nullptr: not found
  int shell_runs;
  // With a path expected, this is a format string whose {} takes the full path; with none
  // expected, it is matched as it stands.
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
  // The newline becomes part of the shell's output, so the lookup has to drop it before the path
  // can equal the expected one.
  if (c.shell_answer)
    write_file(tree.root() / "shell-answer", (tree.root() / c.shell_answer).string() + "\n");
  ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID",
                    c.sandboxed ? std::optional<std::string>("com.zentrel") : std::nullopt);
  LogCapture logs;

  auto found = ffbin::find_with(tree.roots());

  if (c.expected) {
    ASSERT_TRUE(found);
    // For a link the expected path is the link itself, such as usr/bin/ffmpeg, not the real/ffmpeg
    // it leads to.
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
    "WARN could not resolve ffmpeg to an absolute path — `brew install ffmpeg` if missing";

// The modes turn on the execute bits, 0111: 0644 & 0111 is 0, so that file is passed over, while
// 0601 & 0111 is 0001, so it is accepted although its owner may not run it. Cases that give a
// shell answer but expect 0 runs prove that a hit in a fixed folder, or the sandbox, keeps the
// shell from starting.
INSTANTIATE_TEST_SUITE_P(
    Ffbin, Lookup,
    ::testing::Values(
        LookupCase{"BundleBeatsHomebrew",
                   {{kBundle, 0755}, {"opt/homebrew/bin/ffmpeg", 0755}},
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
                   {{"opt/homebrew/bin/ffmpeg", 0644}, {"usr/local/bin/ffmpeg", 0755}},
                   {},
                   nullptr,
                   false,
                   "usr/local/bin/ffmpeg",
                   0,
                   "INFO resolved ffmpeg → {}"},
        LookupCase{"OtherExecuteBitIsEnough",
                   {{"opt/homebrew/bin/ffmpeg", 0601}},
                   {},
                   nullptr,
                   false,
                   "opt/homebrew/bin/ffmpeg",
                   0,
                   "INFO resolved ffmpeg → {}"},
        LookupCase{"FolderAndDanglingLinkSkippedLinkFollowed",
                   {{"opt/homebrew/bin/ffmpeg/x", 0755}, {"real/ffmpeg", 0755}},
                   {{"usr/local/bin/ffmpeg", "gone"}, {"usr/bin/ffmpeg", "real/ffmpeg"}},
                   nullptr,
                   false,
                   "usr/bin/ffmpeg",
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
        LookupCase{"LoginShellPrintsNothing", {}, {}, nullptr, false, nullptr, 1, kNotFound},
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
  // Started after the first get, so that search's log line is not captured. A new search would log
  // a line whether it succeeded or failed.
  LogCapture logs;
  EXPECT_EQ(locator.get(), tool);
  EXPECT_TRUE(logs.lines().empty());  // no second search
}

TEST(Ffbin, FailureIsNotCachedSoInstallingLaterWorks) {
  Tree tree;
  ffbin::Locator locator(tree.roots());
  EXPECT_EQ(locator.get(), std::nullopt);
  // opt/local/bin is searched before the shell, so the second get succeeds without it and the run
  // count stays at the 1 from the failed first search.
  fs::path tool = tree.file("opt/local/bin/ffmpeg");
  EXPECT_EQ(locator.get(), tool);
  EXPECT_EQ(tree.shell_runs(), 1);
}

TEST(Ffbin, ConcurrentCallersShareOneSearch) {
  Tree tree;
  tree.file("elsewhere/ffmpeg");
  write_file(tree.root() / "shell-answer", (tree.root() / "elsewhere/ffmpeg").string());
  // The 0.3 second sleep holds the first search open so that the other threads can call get
  // meanwhile; separate searches would push the run count above 1.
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

TEST(Ffbin, ProcessLocatorCanBePointedAtABundle) {
  Tree tree;
  fs::path tool = tree.file(kBundle);
  ffbin::process_locator().reset(ffbin::SearchRoots{.exe_path = tree.roots().exe_path});
  EXPECT_EQ(ffbin::ffmpeg(), tool);
}

// The real bundled stand-in without the system encoder it runs: not found,
// so the user hears that ffmpeg is missing.
TEST(Ffbin, BundledStandInWithoutItsEncoderIsNotFound) {
  Tree tree;
  testing::ScopedEnv real("ZENTREL_REAL_FFMPEG", (tree.root() / "no-ffmpeg").string());
  const ffbin::SearchRoots bundle{.exe_path = testing::bundle_dir() / "MacOS" / "zentrel"};
  EXPECT_EQ(ffbin::find_with(bundle), std::nullopt);
  // With a fixed folder holding an encoder, that one answers instead.
  fs::path fixed = tree.file("usr/bin/ffmpeg");
  // ZENTREL_REAL_FFMPEG still names a missing file here, so the bundled program is rejected and
  // the search moves on to the fixed folder.
  ffbin::SearchRoots with_fixed = bundle;
  with_fixed.fixed_dirs = {tree.root() / "usr/bin"};
  EXPECT_EQ(ffbin::find_with(with_fixed), fixed);
  // Clearing the variable lets the bundled program look for an encoder itself, so this last check
  // needs an ffmpeg installed on the machine.
  testing::ScopedEnv present("ZENTREL_REAL_FFMPEG", std::nullopt);
  EXPECT_EQ(ffbin::find_with(bundle), testing::bundle_dir() / "Resources" / "ffmpeg");
}

}  // namespace
}  // namespace zentrel
