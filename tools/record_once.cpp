// Records through one capture back end for a fixed time, for measuring what
// recording costs.
//
//   record_once crop|window SEGMENT_DIR SECONDS [audio]
//
// crop records the screen area of the game window (ffmpeg's own screen
// grab); window reads the game window's pixels here (through the desktop
// portal and PipeWire on a Wayland session where the game has no X11
// window) and pipes them to the encoder. The encoder is the system's ffmpeg
// as the app finds it ($ZENTREL_FFMPEG names another). The title bar is
// kept, so a 1280x720 window is encoded at 1280x720; sound only with
// "audio". The back end is polled once a second, as the app's state loop
// does. On the way out it prints one line:
//   record_once: encoder_s=E self_cpu_s=S helpers_cpu_s=H children_cpu_s=C
// E is the encoder's lifetime, S this process's CPU (all its threads: for
// window, capture, copies, logo and pipe writes), H the CPU of the children
// run while starting (encoder probe, orphan search, mkfifo) and C that of
// every child including the encoder.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "capture/capture_method.h"
#include "config/config.h"
#include "context/app.h"
#include "game/roblox_window.h"
#include "platform/main_thread.h"
#include "platform/screencast_portal.h"

namespace {
namespace fs = std::filesystem;
using namespace zentrel;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view method_name = argc >= 2 ? argv[1] : "";
  const bool window = method_name == "window";
  unsigned seconds = 0;
  const std::string_view seconds_text = argc >= 4 ? argv[3] : "";
  auto [end, ec] =
      std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
  const bool audio = argc == 5 && std::string_view(argv[4]) == "audio";
  if (argc < 4 || argc > 5 || (!window && method_name != "crop") || ec != std::errc() ||
      end != seconds_text.data() + seconds_text.size() || (argc == 5 && !audio)) {
    fmt::print(stderr, "usage: record_once crop|window SEGMENT_DIR SECONDS [audio]\n");
    return 2;
  }
  const fs::path segment_dir = argv[2];

  App app;
  app.screen.read_main_screen(*app.desktop.screen.get());
  // On Wayland the window method may ask the desktop portal, whose answers
  // need the application object, as in the app.
  if (platform::wayland_session()) platform::ensure_application();
  std::error_code mkdir_error;
  fs::create_directories(segment_dir, mkdir_error);
  if (mkdir_error) {
    fmt::print(stderr, "creating {}: {}\n", segment_dir.string(), mkdir_error.message());
    return 1;
  }

  Config config;
  config.capture_method =
      window ? CaptureMethodChoice::kWindow : CaptureMethodChoice::kScreenArea;
  config.crop_to_roblox_window = true;
  config.exclude_window_titlebar = false;
  config.record_audio = audio;
  auto method = capture::make(app, config);

  if (auto started = method->start(segment_dir); !started) {
    fmt::print(stderr, "record_once: {}\n", started.error().chain());
    return 1;
  }
  spdlog::default_logger()->flush();
  const double helpers_cpu_s = cpu_seconds(RUSAGE_CHILDREN);
  const auto began = std::chrono::steady_clock::now();
  int status = 0;
  for (unsigned elapsed_s = 0; elapsed_s < seconds; ++elapsed_s) {
    std::this_thread::sleep_until(began + std::chrono::seconds(elapsed_s + 1));
    if (method->check() != CaptureStatus::kRunning) {
      fmt::print(stderr, "record_once: encoder stopped early\n");
      status = 1;
      break;
    }
  }
  method->stop();
  const std::chrono::duration<double> lifetime = std::chrono::steady_clock::now() - began;

  fmt::print(
      "record_once: encoder_s={:.3f} self_cpu_s={:.3f} helpers_cpu_s={:.3f} "
      "children_cpu_s={:.3f}\n",
      lifetime.count(), cpu_seconds(RUSAGE_SELF), helpers_cpu_s, cpu_seconds(RUSAGE_CHILDREN));
  std::fflush(stdout);
  return status;
}
