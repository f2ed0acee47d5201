// A stand-in for the game client, for tests and the demo.
//
//   RobloxPlayer [--geometry WxH+X+Y] [--log-dir DIR] [--place N]
//                [--disconnect-after SECONDS]
//
// Shows a window of class "Roblox" titled "Roblox" whose content changes 60
// times a second (a moving bar, a colour cycle and the frame number as a row
// of bit squares). With --log-dir it writes a client log there the way the
// game does: a join request and the in-place line for --place, and a
// connection-lost line --disconnect-after seconds after start. Prints
// "window=0x{id} log={path}" after mapping its window. Exits with status 0 on
// SIGTERM, SIGINT or when the window is closed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
namespace fs = std::filesystem;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  int width = 1280;
  int height = 720;
  int x = 0;
  int y = 0;
  std::optional<fs::path> log_dir;
  std::optional<uint64_t> place;
  std::optional<double> disconnect_after_s;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "WxH+X+Y" (the offsets optional).
bool parse_geometry(std::string_view text, Options& o) {
  const auto x_pos = text.find('x');
  if (x_pos == std::string_view::npos) return false;
  const auto plus = text.find('+', x_pos);
  if (!parse_number(text.substr(0, x_pos), o.width)) return false;
  if (!parse_number(text.substr(x_pos + 1, plus - x_pos - 1), o.height)) return false;
  if (plus != std::string_view::npos) {
    const std::string_view offsets = text.substr(plus + 1);
    const auto second = offsets.find('+');
    if (second == std::string_view::npos) return false;
    if (!parse_number(offsets.substr(0, second), o.x)) return false;
    if (!parse_number(offsets.substr(second + 1), o.y)) return false;
  }
  return o.width > 0 && o.height > 0 && o.width <= 16384 && o.height <= 16384;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--geometry") {
      if (!parse_geometry(value, o)) return std::nullopt;
    } else if (flag == "--log-dir") {
      o.log_dir = fs::path(value);
    } else if (flag == "--place") {
      uint64_t place = 0;
      if (!parse_number(value, place)) return std::nullopt;
      o.place = place;
    } else if (flag == "--disconnect-after") {
      double seconds = 0;
      if (!parse_number(value, seconds) || !(seconds >= 0)) return std::nullopt;
      o.disconnect_after_s = seconds;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The client log: "{UTC time},{seconds since start},{thread},{level} {text}".
class ClientLog {
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };

 public:
  static std::optional<ClientLog> open(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string name =
        fmt::format("0.0.0.0_{:%Y%m%dT%H%M%S}Z_Player_{:05X}_last.log",
                    fmt::gmtime(std::time(nullptr)), static_cast<unsigned>(::getpid()) & 0xFFFFF);
    const fs::path path = dir / name;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    if (!file) return std::nullopt;
    return ClientLog(std::move(file), path);
  }
  const fs::path& path() const { return path_; }

  void line(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fputs(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z,{:.6f},{:x},6 {}\n",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                           ms.count() % 1000, elapsed_s, 0x7f3a, text)
                   .c_str(),
               file_.get());
    // The follower reads as we go: each line lands whole.
    std::fflush(file_.get());
  }

 private:
  ClientLog(std::unique_ptr<FILE, FileCloser> file, fs::path path)
      : file_(std::move(file)), path_(std::move(path)), start_(std::chrono::steady_clock::now()) {}
  std::unique_ptr<FILE, FileCloser> file_;
  fs::path path_;
  std::chrono::steady_clock::time_point start_;
};

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}

void draw(Display* display, Window window, GC gc, const Options& o, uint64_t frame) {
  const int phase = static_cast<int>(frame % 256);
  XSetForeground(display, gc, rgb(phase, 64, 255 - phase));
  XFillRectangle(display, window, gc, 0, 0, o.width, o.height);
  const int bar_width = std::max(8, o.width / 32);
  const int bar_x = static_cast<int>((frame * 8) % static_cast<uint64_t>(o.width));
  XSetForeground(display, gc, rgb(255, 255, 255));
  XFillRectangle(display, window, gc, bar_x, 0, bar_width, o.height);
  // The frame number, bit by bit, white for 1 and black for 0.
  const int cell = std::max(4, std::min(o.width / 20, o.height / 8));
  for (int bit = 0; bit < 16; ++bit) {
    XSetForeground(display, gc, (frame >> bit) & 1 ? rgb(255, 255, 255) : rgb(0, 0, 0));
    XFillRectangle(display, window, gc, bit * cell, o.height - cell, cell, cell);
  }
}

timespec add_ns(timespec t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: RobloxPlayer [--geometry WxH+X+Y] [--log-dir DIR] [--place N] "
                 "[--disconnect-after SECONDS]\n");
    return 2;
  }
  const Options& o = *options;

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "RobloxPlayer: cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(
      display, RootWindow(display, screen), o.x, o.y, static_cast<unsigned>(o.width),
      static_cast<unsigned>(o.height), 0, BlackPixel(display, screen), BlackPixel(display, screen));
  char instance[] = "RobloxPlayer";
  char klass[] = "Roblox";
  XClassHint class_hint = {instance, klass};
  XSetClassHint(display, window, &class_hint);
  XStoreName(display, window, "Roblox");
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>("Roblox"), 6);
  XSizeHints size_hints = {};
  size_hints.flags = USPosition | USSize;
  size_hints.x = o.x;
  size_hints.y = o.y;
  size_hints.width = o.width;
  size_hints.height = o.height;
  XSetWMNormalHints(display, window, &size_hints);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XFlush(display);

  std::optional<ClientLog> log;
  if (o.log_dir) {
    log = ClientLog::open(*o.log_dir);
    if (!log) {
      std::fprintf(stderr, "RobloxPlayer: cannot write a log in %s\n", o.log_dir->c_str());
      return 1;
    }
    log->line("[FLog::Output] stand-in game client started");
    if (o.place) {
      log->line(fmt::format(
          "[FLog::GameJoinUtil] GameJoinUtil::joinGamePostStandard: URL: "
          "https://gamejoin.roblox.com/v1/join-game Body: {{\"placeId\":{},\"isTeleport\":false}}",
          *o.place));
      log->line(fmt::format(
          "[FLog::Output] ! Joining game '8f1c2b7e-0000-4000-8000-{:012x}' place {} at 127.0.0.1",
          static_cast<unsigned>(::getpid()), *o.place));
    }
  }
  std::printf("window=0x%lx log=%s\n", window, log ? log->path().c_str() : "");
  std::fflush(stdout);

  constexpr long kFrameNs = 1'000'000'000L / 60;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec next = start;
  bool disconnected = false;
  for (uint64_t frame = 0; !g_stop; ++frame) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage &&
          static_cast<Atom>(event.xclient.data.l[0]) == delete_window)
        g_stop = 1;
    }
    draw(display, window, gc, o, frame);
    XFlush(display);

    if (log && o.disconnect_after_s && !disconnected) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const double elapsed_s =
          static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
      if (elapsed_s >= *o.disconnect_after_s) {
        log->line("[FLog::Network] Connection lost: Disconnected from the game server");
        disconnected = true;
      }
    }
    next = add_ns(next, kFrameNs);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // After a stall, carry on from now instead of drawing a burst of frames.
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
      next = now;
    // A signal interrupts the sleep; the loop condition then sees it.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }

  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
