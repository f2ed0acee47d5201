#include "support/panel_host.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <QByteArray>

#include "platform/main_thread.h"
#include "support/test_support.h"

namespace zentrel::testing {

PanelHost::PanelHost() {
  auto child = Subprocess::spawn({.argv = {tool_path("sni_watcher").string()},
                                  .stdin_mode = Stdio::kPipe,
                                  .stdout_mode = Stdio::kPipe});
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return;
  }
  child_.emplace(std::move(*child));
  const nlohmann::json ready = ask("", 5000);  // the greeting, not an answer
  (void)ready;
}

nlohmann::json PanelHost::ask(const std::string& command, int timeout_ms) {
  if (!child_) return nullptr;
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line == "ready") return {{"ready", true}};
      return nlohmann::json::parse(line, nullptr, false);
    }
    pollfd p{.fd = child_->stdout_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) > 0) {
      char buf[65536];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    platform::process_events(5);
  }
  return nullptr;
}

bool PanelHost::wait_for_item(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json item = ask("item");
    if (item.is_object() && item.contains("service")) return true;
    platform::process_events(20);
  }
  return false;
}

nlohmann::json find_entry(const nlohmann::json& node, const std::string& label) {
  if (!node.is_object()) return nullptr;
  if (node.value("label", "") == label) return node;
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    nlohmann::json found = find_entry(child, label);
    if (!found.is_null()) return found;
  }
  return nullptr;
}

nlohmann::json PanelHost::find(const std::string& label) { return find_entry(layout(), label); }

bool PanelHost::click(const std::string& label) {
  const nlohmann::json entry = find(label);
  if (entry.is_null()) return false;
  const nlohmann::json answer = ask("click " + std::to_string(entry["id"].get<int>()));
  return answer.is_object() && answer.value("ok", false);
}

bool PanelHost::about_to_show(int id) {
  const nlohmann::json answer = ask("about " + std::to_string(id));
  return answer.is_object() && answer.value("ok", false);
}

bool PanelHost::activate(int x, int y) {
  const nlohmann::json answer = ask("activate " + std::to_string(x) + " " + std::to_string(y));
  return answer.is_object() && answer.value("ok", false);
}

std::string PanelHost::icon_bytes(int size) {
  const nlohmann::json props = ask("props");
  if (!props.is_object()) return {};
  for (const auto& icon : props.value("icons", nlohmann::json::array())) {
    if (icon["w"] == size && icon["h"] == size) {
      const std::string b64 = icon["argb"];
      return QByteArray::fromBase64(QByteArray::fromStdString(b64)).toStdString();
    }
  }
  return {};
}

}  // namespace zentrel::testing
