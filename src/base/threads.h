// Starting worker threads. A worker that cannot start leaves the system
// without a part it needs, so both helpers end the process instead, with the
// fatal message "failed to spawn thread".
#pragma once

#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace zentrel {

// Workers may still log while exit() tears down spdlog's registry;
// keeps the default logger they reach (and its sinks) alive to the very end.
void keep_default_logger_for_process_life();

// Starts a `Thread` (std::thread or std::jthread) or ends the process.
template <class Thread, class... Args>
Thread start_thread_or_abort(Args&&... args) {
  keep_default_logger_for_process_life();
  try {
    return Thread(std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    spdlog::error("failed to spawn thread: {}", e.what());
    spdlog::default_logger()->flush();
    std::abort();
  }
}

template <class... Args>
std::thread spawn_thread(Args&&... args) {
  return start_thread_or_abort<std::thread>(std::forward<Args>(args)...);
}

// A worker its owner stops and joins: the callable's first argument is the
// std::stop_token the owner's request_stop() sets; destruction stops and joins.
template <class... Args>
std::jthread spawn_jthread(Args&&... args) {
  return start_thread_or_abort<std::jthread>(std::forward<Args>(args)...);
}

// A thread that is never joined; it ends with the process or on its own.
template <class... Args>
void spawn_detached(Args&&... args) {
  spawn_thread(std::forward<Args>(args)...).detach();
}

}  // namespace zentrel
