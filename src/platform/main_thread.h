// The main thread and its event loop (Qt's).
//
// The application object is created on the main thread on first use, with the
// offscreen platform when no X display answers. Work for the main thread from
// other threads goes through post_to_main.
#pragma once

#include <functional>

namespace zentrel::platform {

// True on the thread that started the process.
bool is_main_thread();

// Creates the application object if it does not exist yet. Main thread only;
// does nothing elsewhere.
void ensure_application();

// Queues `fn` to run on the main thread's event loop. Thread-safe. Work posted
// before the application exists runs once it does.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread's event loop once `delay_ms` have passed.
// Main thread only, once the application exists.
void run_after(int delay_ms, std::function<void()> fn);

// Runs the event loop until quit_event_loop; returns its exit code.
int run_event_loop();
void quit_event_loop(int code);

// Runs queued main-thread work for up to `timeout_ms` (tests and loops that
// are not the event loop). Main thread only.
void process_events(int timeout_ms);

}  // namespace zentrel::platform
