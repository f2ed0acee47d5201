// What a user reads about Zentrel's files (--help, the manual page, the
// README) says where the program really puts them, and the manual names
// every key of config.toml.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/logging.h"
#include "app/single_instance.h"
#include "clips/thumbnail.h"
#include "config/config.h"
#include "game/game_resolver.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

std::string manual() {
  return testing::read_file(fs::path(ZENTREL_SOURCE_DIR) / "packaging/zentrel.1.in");
}
// The README's table of where files live.
std::string readme_files() {
  const std::string text = testing::read_file(fs::path(ZENTREL_SOURCE_DIR) / "README.md");
  const size_t start = text.find("### Where files live\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find("\n### ", start + 1) - start);
}

// The text of the manual's section `name`, up to the next section.
std::string manual_section(const std::string& name) {
  const std::string text = manual();
  const size_t start = text.find(".SH " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t end = text.find("\n.SH ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// `path` below `root` written as the documents write it, from `shown`
// ("~" for the home folder, "$XDG_RUNTIME_DIR").
std::string as_documented(const fs::path& path, const fs::path& root, const std::string& shown) {
  return shown + "/" + path.lexically_relative(root).string();
}

TEST(FilesDocumented, HelpManualAndReadmeSayWhereTheProgramPutsItsFiles) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path runtime = testing::private_folder(dir.path() / "run");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
  auto config = config_path();
  auto cache = game_resolver::persist_path();
  auto pid = single_instance::pid_file_of(platform::TempFolder(dir.path()));
  auto thumbnails = thumbnail::folder();
  ASSERT_TRUE(config && cache && pid && thumbnails);
  const std::string places[] = {
      as_documented(*config, home, "~"),
      as_documented(logging::log_dir() / "zentrel.log", home, "~"),
      as_documented(*cache, home, "~"),
      as_documented(*thumbnails, home, "~"),
      as_documented(*pid, runtime, "$XDG_RUNTIME_DIR"),
  };
  const std::pair<const char*, std::string> documents[] = {
      {"--help", command_line::help_text()},
      {"manual", manual_section("FILES")},
      {"README", readme_files()},
  };
  for (const auto& [name, text] : documents) {
    SCOPED_TRACE(name);
    for (const std::string& place : places) EXPECT_NE(text.find(place), std::string::npos) << place;
    EXPECT_EQ(text.find("Library"), std::string::npos);
    EXPECT_EQ(text.find(".app/"), std::string::npos);
  }
}

// Every key a full config.toml holds has its entry in CONFIGURATION, and
// every entry there is a key.
TEST(FilesDocumented, TheManualNamesEveryConfigurationKey) {
  Config full = Config::defaults();
  full.output_dir_bookmark = "written only when present";
  auto toml = config_to_toml(full);
  ASSERT_TRUE(toml) << toml.error().chain();
  std::set<std::string> keys;
  const std::regex key_line(R"(^([a-z_]+) = )", std::regex::multiline);
  for (std::sregex_iterator m(toml->begin(), toml->end(), key_line), end; m != end; ++m)
    keys.insert((*m)[1]);
  ASSERT_GE(keys.size(), 15u) << *toml;

  // ".TP" then ".B key" or ".BR key1 ", " key2".
  const std::string section = manual_section("CONFIGURATION");
  std::set<std::string> documented;
  const std::regex entry(R"(\.TP\n\.BR? ([^\n]+)\n)");
  const std::regex word(R"([a-z_]+)");
  for (std::sregex_iterator m(section.begin(), section.end(), entry), end; m != end; ++m) {
    const std::string names = (*m)[1];
    for (std::sregex_iterator w(names.begin(), names.end(), word); w != end; ++w)
      documented.insert((*w)[0]);
  }
  EXPECT_EQ(documented, keys) << section;
}

}  // namespace
}  // namespace zentrel
