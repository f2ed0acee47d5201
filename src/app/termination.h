// SIGTERM, SIGINT and SIGHUP end the program the way Quit does (recording
// stopped, exit status 0) instead of killing it with its encoder mid-segment.
// SIGPIPE, SIGUSR1 and SIGUSR2 are ignored process-wide.
//
// Call block_signals() on the main thread before any other thread starts, so
// every thread inherits the blocked mask and only the watcher thread ever
// takes these signals. Thread-safe after that.
#pragma once

#include <functional>

namespace zentrel::termination {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and the threads
// it starts later) and ignores SIGPIPE, SIGUSR1 and SIGUSR2.
void block_signals();
// Starts the thread that waits for the signals. Until set_quit() is called a
// signal ends the process at once with status 0 (nothing records yet).
void spawn_watcher();
// What a signal does from now on (the Controller's Quit); called once per
// signal received.
void set_quit(std::function<void()> quit);

}  // namespace zentrel::termination
