// The bundle's encoder program on Linux: takes command lines written for
// macOS's ffmpeg and replaces itself (same pid, so the caller's SIGKILL hits
// the encoder) with the system ffmpeg running the translated command. The
// avfoundation device listing is answered here, one screen per X screen.
//
// ZENTREL_REAL_FFMPEG names the ffmpeg to run (default /usr/bin/ffmpeg).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/ffmpeg_translate.h"

#include <X11/Xlib.h>

namespace {

// Screens of $DISPLAY; 0 when no display answers.
unsigned x_screen_count() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int count = ScreenCount(display);
  XCloseDisplay(display);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace translate = zentrel::ffmpeg_translate;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* display = std::getenv("DISPLAY");
  auto translated = translate::translate(args, display ? display : "");
  if (!translated) {
    fmt::print(stderr, "{}\n", translated.error().chain());
    return 1;
  }
  if (std::holds_alternative<translate::ListDevices>(*translated)) {
    static int context;
    fmt::print(stderr, "{}", translate::device_listing(x_screen_count(), &context));
    return 1;  // ffmpeg fails such a run: there is no input to open
  }

  const char* real = std::getenv("ZENTREL_REAL_FFMPEG");
  std::string program = real && *real ? real : "/usr/bin/ffmpeg";
  auto& out = std::get<translate::Arguments>(*translated);
  std::vector<char*> exec_argv{program.data()};
  for (auto& a : out) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  ::execv(program.c_str(), exec_argv.data());
  fmt::print(stderr, "running {}: {}\n", program, std::strerror(errno));
  return 127;
}
