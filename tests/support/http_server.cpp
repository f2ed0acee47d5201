#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zentrel::testing {

namespace {

constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The request head up to the blank line, or "" when the peer gave up.
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHeadBytes) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away (too-large answers are cut off on purpose)
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "http server: cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void HttpServer::set(const std::string& target, Response response) {
  MutexLock lock(mu_);
  responses_[target] = std::move(response);
}

std::string HttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

size_t HttpServer::request_count(const std::string& target) const {
  MutexLock lock(mu_);
  auto it = counts_.find(target);
  return it == counts_.end() ? 0 : it->second;
}

size_t HttpServer::total_requests() const {
  MutexLock lock(mu_);
  return total_;
}

std::string HttpServer::last_user_agent() const {
  MutexLock lock(mu_);
  return last_user_agent_;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection_threads_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

bool HttpServer::sleep_unless_stopping(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  return !stop_cv_.wait_for(mu_, delay, [this] {
    mu_.assert_held();
    return stopping_;
  });
}

void HttpServer::serve(int fd) {
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head = read_head(fd);
  if (head.empty()) return;

  // "GET /target HTTP/1.1"
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

  std::string user_agent;
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string header = head.substr(pos, end - pos);
    if (lower(header).starts_with("user-agent:")) {
      user_agent = header.substr(11);
      user_agent.erase(0, user_agent.find_first_not_of(' '));
    }
    pos = end + 2;
  }

  Response response{.status = 404, .body = "", .delay = {}};
  {
    MutexLock lock(mu_);
    ++counts_[target];
    ++total_;
    last_user_agent_ = user_agent;
    if (auto it = responses_.find(target); it != responses_.end()) response = it->second;
  }
  if (response.delay.count() > 0 && !sleep_unless_stopping(response.delay)) return;

  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n",
                           response.status, reason_phrase(response.status), response.body.size()) +
                   response.body);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace zentrel::testing
