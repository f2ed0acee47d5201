#include "app/termination.h"

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/threads.h"

namespace zentrel::termination {
namespace {

Mutex g_mu;
std::function<void()> g_quit GUARDED_BY(g_mu);

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or a session manager's hang-up is a request to stop.
  sigaddset(&set, SIGHUP);
  return set;
}

void on_signal(int signal) {
  spdlog::info("received SIG{} — quitting", sigabbrev_np(signal));
  std::function<void()> quit;
  {
    MutexLock lock(g_mu);
    quit = g_quit;
  }
  if (quit) {
    quit();
    return;
  }
  // Start-up is still under way: nothing records, nothing to stop.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void block_signals() {
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed standard output or a child's closed pipe is an error of that
  // one write, not the end of the program; stray user signals mean nothing
  // to us. Children get the defaults back before exec.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
}

void spawn_watcher() {
  spawn_detached([] {
    const sigset_t set = quit_signals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) on_signal(signal);
    }
  });
}

void set_quit(std::function<void()> quit) {
  MutexLock lock(g_mu);
  g_quit = std::move(quit);
}

}  // namespace zentrel::termination
