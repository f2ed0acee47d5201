#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/regular_file.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct RotationCase {
  std::uintmax_t size;
  bool rotated;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.size; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, MovesAsideOnlyPastTheThreshold) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const fs::path dir = home.path() / "Library" / "Logs";
  fs::create_directories(dir);
  testing::write_file(dir / "zentrel.log.1", "older");
  testing::write_file(dir / "zentrel.log", std::string(GetParam().size, 'x'));

  logging::init();
  spdlog::info("fresh line");

  const auto log = testing::read_file(dir / "zentrel.log");
  if (GetParam().rotated) {
    EXPECT_EQ(fs::file_size(dir / "zentrel.log.1"), GetParam().size);
    EXPECT_EQ(log.find('x'), std::string::npos);
  } else {
    EXPECT_EQ(testing::read_file(dir / "zentrel.log.1"), "older");
    EXPECT_EQ(log.substr(0, GetParam().size), std::string(GetParam().size, 'x'));
  }
  EXPECT_NE(log.find(" INFO fresh line\n"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colour codes in the file";
}

INSTANTIATE_TEST_SUITE_P(Logging, Rotation,
                         ::testing::Values(RotationCase{logging::kRotateAboveBytes, false},
                                           RotationCase{logging::kRotateAboveBytes + 1, true}),
                         [](const auto& info) { return std::to_string(info.param.size); });

struct ColourCase {
  const char* name;
  std::optional<std::string> no_color;
  bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, FollowNoColor) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv no_color("NO_COLOR", GetParam().no_color);
  ::testing::internal::CaptureStdout();
  logging::init();
  spdlog::warn("careful");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("careful"), std::string::npos);
  EXPECT_EQ(out.find('\x1b') != std::string::npos, GetParam().coloured) << out;
}

INSTANTIATE_TEST_SUITE_P(Logging, Colours,
                         ::testing::Values(ColourCase{"unset", std::nullopt, true},
                                           ColourCase{"empty", "", true},
                                           ColourCase{"set", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Logging, FilterDirectives) {
  using spdlog::level::level_enum;
  const std::pair<const char*, std::optional<level_enum>> cases[] = {
      {"debug", spdlog::level::debug},
      {"WARN", spdlog::level::warn},
      {"zentrel=trace", spdlog::level::trace},
      {"error,zentrel=debug", spdlog::level::debug},
      {"loud", std::nullopt},
      {"=debug", std::nullopt},
      {"info,bogus=verbose", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(logging::parse_filter(text), want) << text;
}

TEST(Logging, InvalidFilterFallsBackToInfo) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv level("SPDLOG_LEVEL", "not-a-level");
  logging::init();
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);
}

TEST(Logging, UnwritableLogFolderKeepsStandardOutput) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  testing::write_file(home.path() / "Library", "a file where the folder should be");
  ::testing::internal::CaptureStdout();
  logging::init();
  spdlog::info("still here");
  std::fflush(stdout);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("still here"), std::string::npos);
}

struct OddLogCase {
  const char* name;
  bool fifo_reader;  // a FIFO with a reader opens at once without O_NONBLOCK
};

void PrintTo(const OddLogCase& c, std::ostream* os) { *os << c.name; }

class OddLogFile : public ::testing::TestWithParam<OddLogCase> {};

// A FIFO in the log's place neither holds start-up in open() nor receives
// lines: the log then goes to standard output only.
TEST_P(OddLogFile, IsLeftAloneForStandardOutput) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv no_color("NO_COLOR", "1");
  const fs::path dir = home.path() / "Library" / "Logs";
  fs::create_directories(dir);
  const fs::path log = dir / "zentrel.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  std::optional<OwnedFd> reader;
  if (GetParam().fifo_reader) reader.emplace(::open(log.c_str(), O_RDONLY | O_NONBLOCK));

  ::testing::internal::CaptureStdout();
  logging::init();
  spdlog::info("still here");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("still here"), std::string::npos);
  EXPECT_NE(out.find("WARN no log file: " + log.string() + " is not a regular file (a FIFO)"),
            std::string::npos)
      << out;
  if (reader) {
    char byte;
    EXPECT_EQ(::read(reader->get(), &byte, 1), 0) << "nothing written into the FIFO";
  }
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
}

INSTANTIATE_TEST_SUITE_P(Logging, OddLogFile,
                         ::testing::Values(OddLogCase{"FifoWithoutReader", false},
                                           OddLogCase{"FifoWithReader", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Logging, LogFileIsClosedOnExec) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  logging::init();
  const fs::path log = fs::canonical(home.path() / "Library" / "Logs" / "zentrel.log");
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != log) continue;
    ++found;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
}

}  // namespace
}  // namespace zentrel
