// Shared helpers for tests: temporary folders, captured log lines, a private
// X display, environment overrides and the paths of built programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "base/subprocess.h"

namespace zentrel::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the messages logged through spdlog's default logger while alive
// (level names as "WARN message"). Create it before starting threads.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  // Every captured line, "LEVEL message".
  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  bool contains(const std::string& needle) const { return !matching(needle).empty(); }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A private Xvfb display for this test, made the current $DISPLAY while alive.
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 720);
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::optional<Subprocess> server_;
  std::string display_;
  std::unique_ptr<ScopedEnv> env_;
};

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Process ids of this process's live children, from /proc; with `comm`,
// only those whose command name is `comm` (e.g. "ffmpeg").
std::vector<pid_t> child_pids(const std::string& comm = "");

// Paths inside the build tree.
std::filesystem::path build_dir();
std::filesystem::path program_path();                      // build/zentrel
std::filesystem::path tool_path(const std::string& name);  // build/tools/{name}

// Creates `path` (and its parents) with mode 0700 for itself, as a session's
// runtime folder is made; returns it.
std::filesystem::path private_folder(const std::filesystem::path& path);

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Writes an executable shell script at `path` that stands in for ffmpeg: it
// answers "-version" as ffmpeg does, so the encoder search takes it, and
// runs `body` (with the command's arguments in "$@") for every other
// command: recording its arguments, dying, hanging, saying garbage.
void write_fake_encoder(const std::filesystem::path& path, const std::string& body);

}  // namespace zentrel::testing
