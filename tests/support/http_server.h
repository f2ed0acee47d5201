// A small HTTP/1.1 server on 127.0.0.1 for tests of code that talks to web
// services. It listens on an ephemeral port, answers each request target
// (path plus query) with a fixture set beforehand, and counts requests.
// Unknown targets get 404 with an empty body. One connection per request
// (Connection: close); each is served on its own thread, so a delayed answer
// does not hold up others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel::testing {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // Wait this long before answering (time-out tests).
    std::chrono::milliseconds delay{0};
  };

  // Binds and starts serving; a failure is reported as a test failure.
  HttpServer();
  // Stops accepting, cuts short any delayed answers and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The answer for requests whose target is exactly `target` ("/a/b?x=1").
  void set(const std::string& target, Response response);

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Requests received for `target`, and in total.
  size_t request_count(const std::string& target) const;
  size_t total_requests() const;
  // The User-Agent header of the most recent request ("" if none yet).
  std::string last_user_agent() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Sleeps `delay` unless the server is stopping; false when stopping.
  bool sleep_unless_stopping(std::chrono::milliseconds delay);

  // Constant after construction.
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;

  mutable Mutex mu_;
  CondVar stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, Response> responses_ GUARDED_BY(mu_);
  std::map<std::string, size_t> counts_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
  std::string last_user_agent_ GUARDED_BY(mu_);
  std::vector<std::thread> connection_threads_ GUARDED_BY(mu_);

  std::thread acceptor_;
};

}  // namespace zentrel::testing
