#include "app/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/regular_file.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A home of the test's own, the state folder at its default place in it.
struct Home {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  const fs::path& path() const { return dir.path(); }
  fs::path log_dir() const { return path() / ".local" / "state" / "zentrel"; }
};

struct RotationCase {
  std::uintmax_t size;
  bool rotated;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.size; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, MovesAsideOnlyPastTheThreshold) {
  Home home;
  const fs::path dir = home.log_dir();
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

// What one WARN line looks like on standard output when that is a
// pseudo-terminal (as in a terminal window) or a plain file.
std::string warning_on_standard_output(bool terminal) {
  std::fflush(stdout);
  const OwnedFd saved(::dup(STDOUT_FILENO));
  int writer = -1;
  OwnedFd reader(-1);
  if (terminal) {
    int master = -1;
    if (::openpty(&master, &writer, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    reader = OwnedFd(master);
  } else {
    FILE* file = std::tmpfile();
    writer = ::dup(::fileno(file));
    std::fclose(file);
  }
  ::dup2(writer, STDOUT_FILENO);
  logging::init();
  spdlog::warn("careful");
  std::fflush(stdout);
  ::dup2(saved.get(), STDOUT_FILENO);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
  if (!terminal) ::lseek(writer, 0, SEEK_SET);
  OwnedFd written(writer);
  std::string out;
  char buf[512];
  // The terminal's side holds what was written; a read past it would wait.
  const int from = terminal ? reader.get() : written.get();
  while (out.find("careful") == std::string::npos) {
    pollfd ready{.fd = from, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 5000) != 1) break;
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ColourCase {
  const char* name;
  bool terminal;
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, OnlyOnATerminal) {
  const ColourCase& c = GetParam();
  const auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
  EXPECT_EQ(logging::console_colours(c.terminal, text(c.no_color), text(c.term)),
            c.coloured ? spdlog::color_mode::always : spdlog::color_mode::never);
  Home home;
  ScopedEnv no_color("NO_COLOR", c.no_color);
  ScopedEnv term("TERM", c.term);
  const std::string out = warning_on_standard_output(c.terminal);
  EXPECT_NE(out.find("careful"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
  const std::string log = testing::read_file(home.log_dir() / "zentrel.log");
  EXPECT_NE(log.find(" WARN careful\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "never colour in the file";
}

INSTANTIATE_TEST_SUITE_P(
    Logging, Colours,
    ::testing::Values(ColourCase{"terminal", true, std::nullopt, "xterm-256color", true},
                      ColourCase{"terminal_empty_no_color", true, "", "xterm", true},
                      ColourCase{"terminal_no_color", true, "1", "xterm", false},
                      ColourCase{"dumb_terminal", true, std::nullopt, "dumb", false},
                      ColourCase{"file", false, std::nullopt, "xterm", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The log goes where XDG puts a program's state, and nothing else is made
// in the home folder (never a ~/Library).
TEST(Logging, LivesInTheStateFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> state_home;  // XDG_STATE_HOME relative to the test's folder
    fs::path log;                           // relative to the test's folder
  };
  const Case cases[] = {
      {"default", std::nullopt, "home/.local/state/zentrel/zentrel.log"},
      {"XDG_STATE_HOME", "state", "state/zentrel/zentrel.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv state_env("XDG_STATE_HOME", c.state_home.transform([&](const std::string& s) {
      return (root.path() / s).string();
    }));
    ScopedEnv no_color("NO_COLOR", "1");
    EXPECT_EQ(logging::log_dir(), (root.path() / c.log).parent_path());
    ::testing::internal::CaptureStdout();
    logging::init();
    spdlog::info("where am I");
    std::fflush(stdout);
    (void)::testing::internal::GetCapturedStdout();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
    EXPECT_NE(testing::read_file(root.path() / c.log).find(" INFO where am I\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(home / "Library"));
    if (c.state_home) {
      EXPECT_TRUE(fs::is_empty(home));
    }
  }
}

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
  Home home;
  ScopedEnv level("SPDLOG_LEVEL", "not-a-level");
  logging::init();
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);
}

TEST(Logging, UnwritableLogFolderKeepsStandardOutput) {
  Home home;
  testing::write_file(home.path() / ".local", "a file where the folder should be");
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
  Home home;
  ScopedEnv no_color("NO_COLOR", "1");
  const fs::path dir = home.log_dir();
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
  Home home;
  logging::init();
  const fs::path log = fs::canonical(home.log_dir() / "zentrel.log");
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
