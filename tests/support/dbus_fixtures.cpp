#include "support/dbus_fixtures.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace zentrel::testing {
namespace fs = std::filesystem;

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

PrivateBus::PrivateBus(const fs::path& dir) {
  const fs::path config = dir / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
             "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:dir=" +
                 dir.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  auto daemon = Subprocess::spawn(
      {.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
       .stdout_mode = Stdio::kPipe,
       .stderr_mode = Stdio::kNull});
  if (!daemon) {
    ADD_FAILURE() << daemon.error().chain();
    return;
  }
  daemon_.emplace(std::move(*daemon));
  const std::string address = read_line(daemon_->stdout_fd());
  if (address.empty()) ADD_FAILURE() << "dbus-daemon gave no address";
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
}

NotifyServer::NotifyServer(const fs::path& dir, bool file_manager) : record_(dir / "calls.jsonl") {
  std::vector<std::string> argv = {tool_path("notify_server").string(), "--record",
                                   record_.string()};
  if (file_manager) argv.push_back("--file-manager");
  auto child =
      Subprocess::spawn({.argv = argv, .stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe});
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return;
  }
  child_.emplace(std::move(*child));
  EXPECT_EQ(read_line(child_->stdout_fd()), "ready");
}

std::vector<nlohmann::json> NotifyServer::calls() const {
  std::vector<nlohmann::json> out;
  std::string text = read_file(record_);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return out;
}

void NotifyServer::click(uint32_t id, const std::string& action) {
  const std::string line = "click " + std::to_string(id) + " " + action + "\n";
  ASSERT_EQ(::write(child_->stdin_fd(), line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
}

void NotifyServer::stop() {
  (void)child_->kill(SIGKILL);
  (void)child_->wait();
}

void NotifyServer::pause() { ASSERT_TRUE(child_->kill(SIGSTOP)); }

void NotifyServer::resume() { ASSERT_TRUE(child_->kill(SIGCONT)); }

}  // namespace zentrel::testing
