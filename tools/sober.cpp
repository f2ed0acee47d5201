// A stand-in for the game client as Linux players run it, for tests and the
// demo.
//
//   sober [--geometry WxH+X+Y] [--log-dir DIR | --no-log] [--place N]
//         [--universe N] [--commands FILE] [--disconnect-after SECONDS]
//         [--splash WxH:MS] [--services] [--services-only] [--services-window]
//         [--flatpak-root]
//
// By default it plays Sober, the player as a flatpak: the process is named
// "sober", the window's class is "org.vinegarhq.Sober" (instance "sober"),
// and the client's log goes to
// ~/.var/app/org.vinegarhq.Sober/data/sober/appData/logs (Sober's own log,
// with each client line behind "info: Roblox: ", to .../sober_logs). Built
// as "wine64-preloader" it plays the studio under Wine instead: it re-runs
// itself with a Windows argv[0] ("C:\...\RobloxStudioBeta.exe"), its window
// has both class parts "robloxstudiobeta.exe" (as upstream Wine names them
// after the lower-cased executable) and its log goes to the Wine prefix's
// drive_c/users/$USER/AppData/Local/Roblox/logs ($WINEPREFIX, else ~/.wine),
// named "..._Studio_..._last.log". Built as "sober_services" it is Sober's
// services companion (settings and dialogs): no game, no client log, a
// window only with --window (class "sober_services"/"Sober_services", GTK's
// default for that program); prints "services=PID [window=0x{id}]".
//
// The window's content changes 60 times a second (a moving bar, a colour
// cycle and the frame number as a row of bit squares). The log has lines in
// the client's raw form, in the order of current clients (sober_lines.h).
// --place joins that place at start (the studio opens it), in universe
// --universe (default place + 1). --commands names a file whose new lines
// are read as they are appended:
//   join N [U]                    joins place N (universe U)
//   teleport N [U]                today's teleport: the new server's join
//                                 first, then the old server's 285
//   teleport-disconnect-first N [U]  older clients' order
//   teleport-url N [U]            "doTeleport: url" / "ticket", then as teleport
//   leave                         back to the menu, the server's 285 after
//   disconnect [CODE]             a dropped connection (277 by default; 279
//                                 a failed connection; others sent by the server)
//   kick                          the server's 267
//   shutdown [CODE]               the server's 274 (or 275)
//   drop-rbxtransport [CODE]      the newer transport's wording (285 default)
//   open N, close, play-test, end-play-test   the studio's place and play test
//   quit
// --disconnect-after writes a 277 drop that many seconds after start.
// --splash maps the window at WxH first, as the client's splash, and gives
// it the --geometry size MS milliseconds later.
// --services starts sober_services beside the game (ended with it);
// --services-only becomes sober_services (settings open, no game), with a
// window when --services-window is given. --flatpak-root (root only) first
// moves the process into a private root holding /.flatpak-info, as every
// process of Sober's sandbox has (sober_sandbox.h).
//
// Prints "window=0x{id} log={path}" (and " services={pid}") after mapping
// its window. Exits with status 0 on SIGTERM, SIGINT, "quit" or when the
// window is closed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "sober_lines.h"
#include "sober_sandbox.h"

namespace {
namespace fs = std::filesystem;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Geometry {
  int width = 1280;
  int height = 720;
  int x = 0;
  int y = 0;
};

struct Options {
  Geometry geometry;
  std::optional<fs::path> log_dir;
  std::optional<uint64_t> place;
  std::optional<uint64_t> universe;
  std::optional<fs::path> commands;
  std::optional<double> disconnect_after_s;
  // The splash's size and how long it shows before the window takes `geometry`.
  std::optional<Geometry> splash;
  long splash_ms = 0;
  bool no_log = false;
  bool services = false;
  bool services_only = false;
  bool services_window = false;
  bool flatpak_root = false;
};

// Which client this copy plays, from the name it was built under.
struct Client {
  bool studio_under_wine = false;
  const char* instance = "sober";
  const char* klass = "org.vinegarhq.Sober";
  const char* title = "Sober";
  const char* log_kind = "Player";
};

Client client_for(std::string_view program) {
  if (fs::path(program).filename() != "wine64-preloader") return {};
  return {true, "robloxstudiobeta.exe", "robloxstudiobeta.exe", "Roblox Studio", "Studio"};
}

constexpr const char* kWindowsProgram =
    "C:\\Program Files\\Roblox\\Versions\\version-0\\RobloxStudioBeta.exe";

fs::path home() {
  const char* value = std::getenv("HOME");
  return value && *value ? fs::path(value) : fs::path("/tmp");
}

fs::path default_log_dir(const Client& client) {
  if (!client.studio_under_wine)
    return home() / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
  const char* prefix = std::getenv("WINEPREFIX");
  const char* user = std::getenv("USER");
  return (prefix && *prefix ? fs::path(prefix) : home() / ".wine") / "drive_c" / "users" /
         (user && *user ? user : "user") / "AppData" / "Local" / "Roblox" / "logs";
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "WxH+X+Y" (the offsets optional).
bool parse_geometry(std::string_view text, Geometry& g) {
  const auto x_pos = text.find('x');
  if (x_pos == std::string_view::npos) return false;
  const auto plus = text.find('+', x_pos);
  if (!parse_number(text.substr(0, x_pos), g.width)) return false;
  if (!parse_number(text.substr(x_pos + 1, plus - x_pos - 1), g.height)) return false;
  if (plus != std::string_view::npos) {
    const std::string_view offsets = text.substr(plus + 1);
    const auto second = offsets.find('+');
    if (second == std::string_view::npos) return false;
    if (!parse_number(offsets.substr(0, second), g.x)) return false;
    if (!parse_number(offsets.substr(second + 1), g.y)) return false;
  }
  return g.width > 0 && g.height > 0 && g.width <= 16384 && g.height <= 16384;
}

// The flags without a value; false for any other.
bool parse_switch(std::string_view flag, Options& o) {
  bool* target = flag == "--no-log"            ? &o.no_log
                 : flag == "--services"        ? &o.services
                 : flag == "--services-only"   ? &o.services_only
                 : flag == "--services-window" ? &o.services_window
                 : flag == "--flatpak-root"    ? &o.flatpak_root
                                               : nullptr;
  if (target) *target = true;
  return target != nullptr;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (parse_switch(flag, o)) continue;
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    uint64_t number = 0;
    if (flag == "--geometry") {
      if (!parse_geometry(value, o.geometry)) return std::nullopt;
    } else if (flag == "--log-dir") {
      o.log_dir = fs::path(value);
    } else if (flag == "--place" || flag == "--universe") {
      if (!parse_number(value, number)) return std::nullopt;
      (flag == "--place" ? o.place : o.universe) = number;
    } else if (flag == "--commands") {
      o.commands = fs::path(value);
    } else if (flag == "--disconnect-after") {
      double seconds = 0;
      if (!parse_number(value, seconds) || !(seconds >= 0)) return std::nullopt;
      o.disconnect_after_s = seconds;
    } else if (flag == "--splash") {
      const auto colon = value.find(':');
      Geometry splash = o.geometry;
      if (colon == std::string_view::npos || !parse_geometry(value.substr(0, colon), splash) ||
          !parse_number(value.substr(colon + 1), o.splash_ms) || o.splash_ms < 0)
        return std::nullopt;
      o.splash = splash;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The client log: "{UTC time},{seconds since start},{thread},{level} {text}",
// and for Sober its own log repeating each line behind "info: Roblox: ".
class ClientLog final : public sober::LineWriter {
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  using File = std::unique_ptr<FILE, FileCloser>;

 public:
  static std::unique_ptr<ClientLog> open(const fs::path& dir, const Client& client) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto now = fmt::gmtime(std::time(nullptr));
    const std::string name =
        fmt::format("{}_{:%Y%m%dT%H%M%S}Z_{}_{:05x}_last.log",
                    client.studio_under_wine ? "0.702.0.7020632" : "2.702.0.632", now,
                    client.log_kind, static_cast<unsigned>(::getpid()) & 0xFFFFF);
    const fs::path path = dir / name;
    File file(std::fopen(path.c_str(), "w"));
    if (!file) return nullptr;
    File mirror;
    if (!client.studio_under_wine && dir.filename() == "logs" &&
        dir.parent_path().filename() == "appData") {
      const fs::path own = dir.parent_path().parent_path() / "sober_logs";
      fs::create_directories(own, ec);
      mirror.reset(std::fopen((own / fmt::format("{:%Y-%m-%d_%H-%M-%S}.log", now)).c_str(), "w"));
    }
    return std::unique_ptr<ClientLog>(new ClientLog(std::move(file), std::move(mirror), path));
  }
  const fs::path& path() const { return path_; }

  void line(std::string_view level, std::string_view text) override {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string formatted =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z,{:.6f},{:x},{} {}\n",
                    fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms.count() % 1000,
                    elapsed_s, 0x7f3a06c0, level, text);
    // The follower reads as we go: each line lands whole.
    std::fputs(formatted.c_str(), file_.get());
    std::fflush(file_.get());
    if (mirror_) {
      std::fputs(("info: Roblox: " + formatted).c_str(), mirror_.get());
      std::fflush(mirror_.get());
    }
  }

 private:
  ClientLog(File file, File mirror, fs::path path)
      : file_(std::move(file)),
        mirror_(std::move(mirror)),
        path_(std::move(path)),
        start_(std::chrono::steady_clock::now()) {}
  File file_;
  File mirror_;
  fs::path path_;
  std::chrono::steady_clock::time_point start_;
};
// Lines appended to the commands file since the last call.
class Commands {
 public:
  explicit Commands(std::optional<fs::path> path) : path_(std::move(path)) {}

  std::vector<std::string> take() {
    std::vector<std::string> out;
    if (!path_) return out;
    FILE* f = std::fopen(path_->c_str(), "r");
    if (!f) return out;
    std::fseek(f, offset_, SEEK_SET);
    char buf[256];
    std::string partial;
    while (std::fgets(buf, sizeof buf, f)) {
      partial += buf;
      if (!partial.ends_with('\n')) continue;
      offset_ += static_cast<long>(partial.size());
      partial.pop_back();
      out.push_back(std::move(partial));
      partial.clear();
    }
    std::fclose(f);
    return out;
  }

 private:
  std::optional<fs::path> path_;
  long offset_ = 0;
};

// "VERB" or "VERB N" or "VERB N M", numbers decimal.
struct Command {
  std::string_view verb;
  std::vector<uint64_t> numbers;
};

std::optional<Command> parse_command(std::string_view text) {
  Command c;
  size_t space = text.find(' ');
  c.verb = text.substr(0, space);
  while (space != std::string_view::npos) {
    text = text.substr(space + 1);
    space = text.find(' ');
    uint64_t n = 0;
    if (!parse_number(text.substr(0, space), n)) return std::nullopt;
    c.numbers.push_back(n);
  }
  return c;
}

// Who answers the commands: the player's lines or the studio's.
struct Actors {
  sober::Player player;
  sober::Studio studio;
  bool studio_under_wine = false;
};

bool run_player_command(const Command& c, sober::Player& player) {
  const auto& n = c.numbers;
  const auto code = [&](int fallback) { return n.empty() ? fallback : static_cast<int>(n[0]); };
  const auto universe = [&] { return n.size() > 1 ? n[1] : n[0] + 1; };
  const bool place = !n.empty() && n.size() <= 2;
  if (c.verb == "join" && place) {
    player.join(n[0], universe());
  } else if (c.verb == "teleport" && place) {
    player.teleport(n[0], universe(), sober::TeleportForm::kJoinFirst);
  } else if (c.verb == "teleport-disconnect-first" && place) {
    player.teleport(n[0], universe(), sober::TeleportForm::kDisconnectFirst);
  } else if (c.verb == "teleport-url" && place) {
    player.teleport(n[0], universe(), sober::TeleportForm::kUrlAndTicket);
  } else if (c.verb == "leave" && n.empty()) {
    player.leave();
  } else if (c.verb == "disconnect" && n.size() <= 1) {
    player.drop(code(277));
  } else if (c.verb == "kick" && n.empty()) {
    player.drop(267);
  } else if (c.verb == "shutdown" && n.size() <= 1) {
    player.drop(code(274));
  } else if (c.verb == "drop-rbxtransport" && n.size() <= 1) {
    player.drop_rbx_transport(code(285));
  } else {
    return false;
  }
  return true;
}

bool run_studio_command(const Command& c, sober::Studio& studio) {
  if (c.verb == "open" && c.numbers.size() == 1) {
    studio.open(c.numbers[0]);
  } else if (c.verb == "close" && c.numbers.empty()) {
    studio.close();
  } else if (c.verb == "play-test" && c.numbers.empty()) {
    studio.play_test();
  } else if (c.verb == "end-play-test" && c.numbers.empty()) {
    studio.end_play_test();
  } else {
    return false;
  }
  return true;
}

// Runs one command line; false for "quit".
bool run_command(std::string_view text, Actors& actors) {
  const auto command = parse_command(text);
  if (command && command->verb == "quit" && command->numbers.empty()) return false;
  const bool done =
      command && (actors.studio_under_wine ? run_studio_command(*command, actors.studio)
                                           : run_player_command(*command, actors.player));
  if (!done)
    std::fprintf(stderr, "sober: unknown command: %.*s\n", static_cast<int>(text.size()),
                 text.data());
  return true;
}

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}

void draw(Display* display, Window window, GC gc, const Geometry& g, uint64_t frame) {
  const int phase = static_cast<int>(frame % 256);
  XSetForeground(display, gc, rgb(phase, 64, 255 - phase));
  XFillRectangle(display, window, gc, 0, 0, g.width, g.height);
  const int bar_width = std::max(8, g.width / 32);
  const int bar_x = static_cast<int>((frame * 8) % static_cast<uint64_t>(g.width));
  XSetForeground(display, gc, rgb(255, 255, 255));
  XFillRectangle(display, window, gc, bar_x, 0, bar_width, g.height);
  // The frame number, bit by bit, white for 1 and black for 0.
  const int cell = std::max(4, std::min(g.width / 20, g.height / 8));
  for (int bit = 0; bit < 16; ++bit) {
    XSetForeground(display, gc, (frame >> bit) & 1 ? rgb(255, 255, 255) : rgb(0, 0, 0));
    XFillRectangle(display, window, gc, bit * cell, g.height - cell, cell, cell);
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

// Milliseconds of the monotonic clock since `start`.
long elapsed_ms_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1'000'000L;
}

// A top-level window of the given class, title and pid, mapped and raised.
Window map_window(Display* display, const Geometry& g, std::string instance, std::string klass,
                  std::string_view title, Atom delete_window) {
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(
      display, RootWindow(display, screen), g.x, g.y, static_cast<unsigned>(g.width),
      static_cast<unsigned>(g.height), 0, BlackPixel(display, screen), BlackPixel(display, screen));
  XClassHint class_hint = {instance.data(), klass.data()};
  XSetClassHint(display, window, &class_hint);
  const std::string title_text(title);
  XStoreName(display, window, title_text.c_str());
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSizeHints size_hints = {};
  size_hints.flags = USPosition | USSize;
  size_hints.x = g.x;
  size_hints.y = g.y;
  size_hints.width = g.width;
  size_hints.height = g.height;
  XSetWMNormalHints(display, window, &size_hints);
  XSetWMProtocols(display, window, &delete_window, 1);
  XMapRaised(display, window);
  XFlush(display);
  return window;
}

// True once the window manager asked the window to close.
bool close_requested(Display* display, Atom delete_window) {
  bool requested = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window)
      requested = true;
  }
  return requested;
}

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Sober's services companion: no game and no client log; a window of its own
// with --window. Ends on SIGTERM, SIGINT or when its window is closed.
int run_services(int argc, char** argv) {
  bool with_window = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--window") {
      std::fprintf(stderr, "usage: sober_services [--window]\n");
      return 2;
    }
    with_window = true;
  }
  catch_stop_signals();
  Display* display = with_window ? XOpenDisplay(nullptr) : nullptr;
  if (with_window && !display) {
    std::fprintf(stderr, "sober_services: cannot open the X display\n");
    return 1;
  }
  Atom delete_window = None;
  Window window = None;
  if (display) {
    delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    window = map_window(display, {480, 360, 0, 0}, "sober_services", "Sober_services", "Sober",
                        delete_window);
  }
  if (window != None)
    std::printf("services=%d window=0x%lx\n", static_cast<int>(::getpid()), window);
  else
    std::printf("services=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  const timespec pause = {0, 50'000'000L};
  while (!g_stop) {
    if (display && close_requested(display, delete_window)) break;
    nanosleep(&pause, nullptr);
  }
  if (display) XCloseDisplay(display);
  return 0;
}

std::vector<std::string> services_args(const Options& o) {
  if (o.services_window) return {"--window"};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (exe.filename() == "sober_services") return run_services(argc, argv);
  const Client client = client_for(exe.string());
  // Wine shows the Windows program as argv[0]; run again under that name.
  if (client.studio_under_wine && std::string_view(argv[0]) != kWindowsProgram) {
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(kWindowsProgram);
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::perror("sober: re-running under the Windows name");
    return 1;
  }
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: sober [--geometry WxH+X+Y] [--log-dir DIR | --no-log] [--place N] "
                 "[--universe N] [--commands FILE] [--disconnect-after SECONDS] "
                 "[--splash WxH:MS] [--services] [--services-only] [--services-window] "
                 "[--flatpak-root]\n");
    return 2;
  }
  const Options& o = *options;
  if (o.flatpak_root) {
    if (const std::string error = sober::enter_flatpak_root(); !error.empty()) {
      std::fprintf(stderr, "sober: --flatpak-root: %s\n", error.c_str());
      return 1;
    }
  }
  if (o.services_only) {
    const std::string error = sober::become_services(services_args(o));
    std::fprintf(stderr, "sober: %s\n", error.c_str());
    return 1;
  }
  catch_stop_signals();

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "sober: cannot open the X display\n");
    return 1;
  }
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // The size drawn: the splash's until it gives way to the window's own.
  Geometry shown = o.splash.value_or(o.geometry);
  if (o.splash) {
    // The splash sits where the window will be.
    shown.x = o.geometry.x;
    shown.y = o.geometry.y;
  }
  const Window window =
      map_window(display, shown, client.instance, client.klass, client.title, delete_window);
  GC gc = XCreateGC(display, window, 0, nullptr);

  std::unique_ptr<ClientLog> log;
  if (!o.no_log) {
    const fs::path log_dir = o.log_dir.value_or(default_log_dir(client));
    log = ClientLog::open(log_dir, client);
    if (!log) {
      std::fprintf(stderr, "sober: cannot write a log in %s\n", log_dir.c_str());
      return 1;
    }
    if (!client.studio_under_wine)
      log->line("6", "[FLog::SingleSurfaceApp] setStage: (stage:InitializedLuaApp)");
  }
  Actors actors{sober::Player(log.get()), sober::Studio(log.get()), client.studio_under_wine};
  if (o.place && client.studio_under_wine) actors.studio.open(*o.place);
  if (o.place && !client.studio_under_wine)
    actors.player.join(*o.place, o.universe.value_or(*o.place + 1));
  const pid_t services = o.services ? sober::start_services(services_args(o)) : -1;
  Commands commands(o.commands);
  std::printf("window=0x%lx log=%s", window, log ? log->path().c_str() : "");
  if (services > 0) std::printf(" services=%d", static_cast<int>(services));
  std::printf("\n");
  std::fflush(stdout);

  constexpr long kFrameNs = 1'000'000'000L / 60;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec next = start;
  bool disconnected = false;
  bool splash_over = false;
  for (uint64_t frame = 0; !g_stop; ++frame) {
    if (close_requested(display, delete_window)) g_stop = 1;
    if (o.splash && !splash_over && elapsed_ms_since(start) >= o.splash_ms) {
      XMoveResizeWindow(display, window, o.geometry.x, o.geometry.y,
                        static_cast<unsigned>(o.geometry.width),
                        static_cast<unsigned>(o.geometry.height));
      shown = o.geometry;
      splash_over = true;
    }
    draw(display, window, gc, shown, frame);
    XFlush(display);

    if (frame % 6 == 0) {
      for (const std::string& command : commands.take())
        if (!run_command(command, actors)) g_stop = 1;
    }
    if (o.disconnect_after_s && !disconnected) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const double elapsed_s =
          static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
      if (elapsed_s >= *o.disconnect_after_s) {
        actors.player.drop(277);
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

  sober::stop_services(services);
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
