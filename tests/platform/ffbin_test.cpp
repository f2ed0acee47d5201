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

// What a candidate file does when asked for its version.
enum class Kind { kRuns, kFails, kCannotStart };

// A tree standing in for the machine: folders for $PATH, the two system
// folders (usr/bin, usr/local/bin) and a place $ZENTREL_FFMPEG may name.
class Tree {
 public:
  const fs::path& root() const { return dir_.path(); }

  // Roots over the tree: `chosen` and the `path` folders relative to it.
  ffbin::SearchRoots roots(const char* chosen, const std::vector<std::string>& path) const {
    ffbin::SearchRoots roots{.fixed_dirs = {root() / "usr/bin", root() / "usr/local/bin"}};
    if (chosen) roots.chosen = root() / chosen;
    for (const std::string& folder : path)
      roots.search_path += (roots.search_path.empty() ? "" : ":") + (root() / folder).string();
    return roots;
  }

  // Creates `rel` with the permission bits `mode`.
  fs::path file(const std::string& rel, int mode = 0755, Kind kind = Kind::kRuns) const {
    const fs::path p = root() / rel;
    const char* text = kind == Kind::kRuns    ? "#!/bin/sh\nexit 0\n"
                       : kind == Kind::kFails ? "#!/bin/sh\nexit 1\n"
                                              : "#!/nonexistent/sh\n";
    write_file(p, text);
    fs::permissions(p, fs::perms(mode));
    return p;
  }

  int runs(const std::string& rel) const {
    std::string runs = testing::read_file(root() / (rel + ".runs"));
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

 private:
  TempDir dir_;
};

struct CandidateFile {
  std::string rel;
  int mode = 0755;
  Kind kind = Kind::kRuns;
};

struct LookupCase {
  const char* name;
  std::vector<CandidateFile> files;
  std::vector<std::pair<std::string, std::string>> links;  // link → target (relative)
  const char* chosen;                                      // $ZENTREL_FFMPEG; nullptr: unset
  std::vector<std::string> path;                           // $PATH's folders
  const char* expected;                                    // relative path; nullptr: none
  std::vector<std::string> broken;                         // passed over, in order
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

constexpr const char* kNotFound =
    "WARN could not resolve ffmpeg to an absolute path — `sudo apt install ffmpeg` if missing";

TEST_P(Lookup, FindsTheFirstFfmpegThatRuns) {
  const LookupCase& c = GetParam();
  Tree tree;
  for (const CandidateFile& f : c.files) tree.file(f.rel, f.mode, f.kind);
  for (auto& [link, target] : c.links) {
    fs::create_directories((tree.root() / link).parent_path());
    fs::create_symlink(tree.root() / target, tree.root() / link);
  }
  LogCapture logs;

  const ffbin::Search search = ffbin::search_with(tree.roots(c.chosen, c.path));

  std::vector<ffbin::Broken> broken;
  for (const std::string& rel : c.broken) {
    const auto made = std::ranges::find(c.files, rel, &CandidateFile::rel);
    ASSERT_NE(made, c.files.end()) << rel;
    broken.push_back({tree.root() / rel, made->kind == Kind::kFails
                                             ? "exit status: 1"
                                             : "spawning " + (tree.root() / rel).string()});
  }
  ASSERT_EQ(search.broken.size(), broken.size());
  for (size_t i = 0; i < broken.size(); ++i) {
    EXPECT_EQ(search.broken[i].program, broken[i].program);
    EXPECT_TRUE(search.broken[i].fault.starts_with(broken[i].fault)) << search.broken[i].fault;
    EXPECT_TRUE(
        logs.contains(fmt::format("WARN ffmpeg at {} does not run (", broken[i].program.string())));
  }
  if (c.expected) {
    ASSERT_TRUE(search.found);
    EXPECT_EQ(*search.found, tree.root() / c.expected);
    EXPECT_TRUE(logs.contains("INFO resolved ffmpeg → " + (tree.root() / c.expected).string()))
        << ::testing::PrintToString(logs.lines());
  } else {
    EXPECT_FALSE(search.found) << search.found->string();
    EXPECT_TRUE(logs.contains(kNotFound)) << ::testing::PrintToString(logs.lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ffbin, Lookup,
    ::testing::Values(LookupCase{.name = "ChosenFirst",
                                 .files = {{"opt/ffmpeg"}, {"a/ffmpeg"}, {"usr/bin/ffmpeg"}},
                                 .chosen = "opt/ffmpeg",
                                 .path = {"a"},
                                 .expected = "opt/ffmpeg"},
                      LookupCase{.name = "BrokenChosenPassedOver",
                                 .files = {{"opt/ffmpeg", 0755, Kind::kFails}, {"a/ffmpeg"}},
                                 .chosen = "opt/ffmpeg",
                                 .path = {"a"},
                                 .expected = "a/ffmpeg",
                                 .broken = {"opt/ffmpeg"}},
                      LookupCase{.name = "MissingChosenPassedOver",
                                 .files = {{"usr/bin/ffmpeg"}},
                                 .chosen = "opt/ffmpeg",
                                 .expected = "usr/bin/ffmpeg"},
                      LookupCase{.name = "PathInItsOrderBeforeTheSystemFolders",
                                 .files = {{"a/ffmpeg"}, {"b/ffmpeg"}, {"usr/bin/ffmpeg"}},
                                 .path = {"b", "a"},
                                 .expected = "b/ffmpeg"},
                      LookupCase{.name = "UsrBinBeforeUsrLocal",
                                 .files = {{"usr/local/bin/ffmpeg"}, {"usr/bin/ffmpeg"}},
                                 .path = {"a"},
                                 .expected = "usr/bin/ffmpeg"},
                      LookupCase{.name = "UsrLocalLast",
                                 .files = {{"usr/local/bin/ffmpeg"}},
                                 .path = {"a"},
                                 .expected = "usr/local/bin/ffmpeg"},
                      LookupCase{.name = "NonExecutableSkippedUnprobed",
                                 .files = {{"a/ffmpeg", 0644}, {"usr/bin/ffmpeg"}},
                                 .path = {"a"},
                                 .expected = "usr/bin/ffmpeg"},
                      LookupCase{.name = "OtherExecuteBitIsEnough",
                                 .files = {{"usr/local/bin/ffmpeg", 0701}},
                                 .expected = "usr/local/bin/ffmpeg"},
                      LookupCase{.name = "FolderAndDanglingLinkSkippedLinkFollowed",
                                 .files = {{"a/ffmpeg/x"}, {"real/ffmpeg"}},
                                 .links = {{"b/ffmpeg", "gone"}, {"usr/bin/ffmpeg", "real/ffmpeg"}},
                                 .path = {"a", "b"},
                                 .expected = "usr/bin/ffmpeg"},
                      LookupCase{.name = "BrokenEverywhere",
                                 .files = {{"a/ffmpeg", 0755, Kind::kFails},
                                           {"usr/bin/ffmpeg", 0755, Kind::kCannotStart}},
                                 .path = {"a"},
                                 .expected = nullptr,
                                 .broken = {"a/ffmpeg", "usr/bin/ffmpeg"}},
                      LookupCase{.name = "NothingAnywhere", .path = {"a"}, .expected = nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ffbin, CandidatesAreEachPlaceOnceInOrder) {
  using Paths = std::vector<fs::path>;
  struct Case {
    ffbin::SearchRoots roots;
    Paths expected;
  };
  const Case cases[] = {
      {{.chosen = "/opt/ff/ffmpeg",
        .search_path = "/home/u/bin::rel/bin:/usr/bin/:/opt/x:/home/u/bin",
        .fixed_dirs = {"/usr/bin", "/usr/local/bin"}},
       {"/opt/ff/ffmpeg", "/home/u/bin/ffmpeg", "/usr/bin/ffmpeg", "/opt/x/ffmpeg",
        "/usr/local/bin/ffmpeg"}},
      {{.search_path = "", .fixed_dirs = {"/usr/bin", "/usr/local/bin"}},
       {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}},
      {{.search_path = "/:/usr/local/bin///"}, {"/ffmpeg", "/usr/local/bin/ffmpeg"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ffbin::candidates(c.roots), c.expected) << c.roots.search_path;
}

TEST(Ffbin, SystemRootsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> chosen;  // $ZENTREL_FFMPEG; none: unset
    std::optional<fs::path> expected;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt},
                        Case{"/opt/ff/ffmpeg", fs::path("/opt/ff/ffmpeg")}}) {
    ScopedEnv chosen("ZENTREL_FFMPEG", c.chosen);
    ScopedEnv path("PATH", "/home/u/bin:/usr/bin");
    const ffbin::SearchRoots roots = ffbin::SearchRoots::system();
    EXPECT_EQ(roots.chosen, c.expected);
    EXPECT_EQ(roots.search_path, "/home/u/bin:/usr/bin");
    EXPECT_EQ(roots.fixed_dirs, (std::vector<fs::path>{"/usr/bin", "/usr/local/bin"}));
  }
}

// The machine's own ffmpeg, in its system folder when PATH has none.
TEST(Ffbin, FindsTheSystemsFfmpegWithoutPath) {
  ScopedEnv chosen("ZENTREL_FFMPEG", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(ffbin::find_with(ffbin::SearchRoots::system()), fs::path("/usr/bin/ffmpeg"));
}

// The text a failed start shows: how to install ffmpeg, and what is there
// but does not run.
TEST(Ffbin, MissingTextNamesWhatDoesNotRun) {
  const std::string install =
      "ffmpeg not found. Install it with `sudo apt install ffmpeg` (or your distribution's "
      "ffmpeg package) and relaunch.";
  EXPECT_EQ(ffbin::missing_text({}), install);
  EXPECT_EQ(ffbin::missing_text({.broken = {{"/usr/bin/ffmpeg", "exit status: 127"},
                                            {"/opt/ff", "signal: 11 (SIGSEGV)"}}}),
            install +
                " /usr/bin/ffmpeg is there but does not run (exit status: 127). /opt/ff is there "
                "but does not run (signal: 11 (SIGSEGV)).");
  Tree tree;
  tree.file("usr/bin/ffmpeg", 0755, Kind::kFails);
  const ffbin::Locator locator(tree.roots(nullptr, {}));
  EXPECT_EQ(locator.get(), std::nullopt);
  EXPECT_EQ(locator.missing_text(),
            install + fmt::format(" {} is there but does not run (exit status: 1).",
                                  (tree.root() / "usr/bin/ffmpeg").string()));
}

TEST(Ffbin, CachedAnswerSurvivesDeletion) {
  Tree tree;
  fs::path tool = tree.file("usr/bin/ffmpeg");
  ffbin::Locator locator(tree.roots(nullptr, {}));
  EXPECT_EQ(locator.get(), tool);
  fs::remove(tool);
  LogCapture logs;
  EXPECT_EQ(locator.get(), tool);
  EXPECT_TRUE(logs.lines().empty());  // no second search
}

TEST(Ffbin, FailureIsNotCachedSoInstallingLaterWorks) {
  Tree tree;
  ffbin::Locator locator(tree.roots(nullptr, {}));
  EXPECT_EQ(locator.get(), std::nullopt);
  fs::path tool = tree.file("usr/local/bin/ffmpeg");
  EXPECT_EQ(locator.get(), tool);
}

TEST(Ffbin, ConcurrentCallersShareOneSearch) {
  Tree tree;
  // Answers "-version" slowly, counting each probe.
  const fs::path tool = tree.root() / "usr/bin/ffmpeg";
  write_file(tool, "#!/bin/sh\necho probe >> \"$0.runs\"\nsleep 0.3\n");
  fs::permissions(tool, fs::perms(0755));
  ffbin::Locator locator(tree.roots(nullptr, {}));
  std::vector<std::optional<fs::path>> answers(4);
  std::vector<std::thread> callers;
  for (auto& answer : answers)
    callers.emplace_back([&locator, slot = &answer] { *slot = locator.get(); });
  for (auto& t : callers) t.join();
  for (auto& answer : answers) EXPECT_EQ(answer, tool);
  EXPECT_EQ(tree.runs("usr/bin/ffmpeg"), 1);
}

TEST(Ffbin, LocatorCanBePointedAtAFolderOfItsOwn) {
  Tree tree;
  fs::path tool = tree.file("a/ffmpeg");
  ffbin::Locator locator(ffbin::SearchRoots::system());
  locator.reset({.fixed_dirs = {tree.root() / "a"}});
  EXPECT_EQ(locator.get(), tool);
}

}  // namespace
}  // namespace zentrel
