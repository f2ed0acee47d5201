#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zentrel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zentrel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;  // guarded by the sink's mutex
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    static const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
    lines.push_back(std::string(kNames[msg.level]) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  previous_ = spdlog::default_logger();
  std::vector<spdlog::sink_ptr> sinks = previous_->sinks();
  sinks.push_back(sink_);
  auto logger = std::make_shared<spdlog::logger>("test", sinks.begin(), sinks.end());
  logger->set_level(level);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::lines() const { return sink_->copy(); }

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

Xvfb::Xvfb(int width, int height) {
  // -displayfd lets the server pick a free display number and tell us.
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  auto server = Subprocess::spawn(
      SpawnOptions{.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            std::to_string(width) + "x" + std::to_string(height) + "x24",
                            "-nolisten", "tcp", "+extension", "Composite", "-noreset"},
                   .stdin_mode = Stdio::kNull,
                   .stdout_mode = Stdio::kNull,
                   .stderr_mode = Stdio::kNull,
                   .keep_fds = {fds[1]}});
  ::close(fds[1]);
  if (!server) {
    ::close(fds[0]);
    ADD_FAILURE() << server.error().chain();
    return;
  }
  server_.emplace(std::move(*server));
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
}

Xvfb::~Xvfb() {
  env_.reset();
  if (server_) {
    (void)server_->kill(SIGTERM);
    (void)server_->wait();
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::vector<pid_t> child_pids(const std::string& comm) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Field 4 of stat is the parent id; the command (field 2) may hold spaces.
    const std::string stat = read_file(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    if (!comm.empty() && read_file(entry.path() / "comm") != comm + "\n") continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

fs::path build_dir() { return ZENTREL_BUILD_DIR; }
fs::path program_path() { return build_dir() / "zentrel"; }
fs::path tool_path(const std::string& name) { return build_dir() / "tools" / name; }

fs::path private_folder(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_fake_encoder(const fs::path& path, const std::string& body) {
  write_file(path,
             "#!/bin/sh\n"
             "for a; do\n"
             "  [ \"$a\" = -version ] && { echo 'ffmpeg version 0-fake'; exit 0; }\n"
             "done\n" +
                 body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

}  // namespace zentrel::testing
