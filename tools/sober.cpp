// A stand-in for the game client as Linux players run it, for tests and the
// demo.
//
//   sober [--geometry WxH+X+Y] [--log-dir DIR | --no-log] [--place N]
//         [--commands FILE] [--disconnect-after SECONDS]
//
// By default it plays Sober, the player as a flatpak: the process is named
// "sober", the window's class is "org.vinegarhq.Sober" (instance "sober"),
// and the client's log goes to
// ~/.var/app/org.vinegarhq.Sober/data/sober/appData/logs (Sober's own log,
// with each client line behind "info: Roblox: ", to .../sober_logs). Built
// as "wine64-preloader" it plays the studio under Wine instead: it re-runs
// itself with a Windows argv[0] ("C:\...\RobloxStudioBeta.exe"), its window
// is of class "Wine" (instance "robloxstudiobeta.exe") and its log goes to
// the Wine prefix's drive_c/users/$USER/AppData/Local/Roblox/logs ($WINEPREFIX,
// else ~/.wine), named "..._Studio_..._last.log".
//
// The window's content changes 60 times a second (a moving bar, a colour
// cycle and the frame number as a row of bit squares). The log has lines in
// the client's raw form. --place joins that place at start; --commands names
// a file whose new lines are read as they are appended: "join N",
// "teleport N", "leave", "disconnect", "quit". --disconnect-after writes the
// disconnect lines that many seconds after start. Prints
// "window=0x{id} log={path}" after mapping its window. Exits with status 0
// on SIGTERM, SIGINT, "quit" or when the window is closed.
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
  std::optional<fs::path> commands;
  std::optional<double> disconnect_after_s;
  bool no_log = false;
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
  return {true, "robloxstudiobeta.exe", "Wine", "Roblox Studio", "Studio"};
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
    if (flag == "--no-log") {
      o.no_log = true;
      continue;
    }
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
    } else if (flag == "--commands") {
      o.commands = fs::path(value);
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

// The client log: "{UTC time},{seconds since start},{thread},{level} {text}",
// and for Sober its own log repeating each line behind "info: Roblox: ".
class ClientLog {
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  using File = std::unique_ptr<FILE, FileCloser>;

 public:
  static std::optional<ClientLog> open(const fs::path& dir, const Client& client) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto now = fmt::gmtime(std::time(nullptr));
    const std::string name =
        fmt::format("{}_{:%Y%m%dT%H%M%S}Z_{}_{:05x}_last.log",
                    client.studio_under_wine ? "0.702.0.7020632" : "2.702.0.632", now,
                    client.log_kind, static_cast<unsigned>(::getpid()) & 0xFFFFF);
    const fs::path path = dir / name;
    File file(std::fopen(path.c_str(), "w"));
    if (!file) return std::nullopt;
    File mirror;
    if (!client.studio_under_wine && dir.filename() == "logs" &&
        dir.parent_path().filename() == "appData") {
      const fs::path own = dir.parent_path().parent_path() / "sober_logs";
      fs::create_directories(own, ec);
      mirror.reset(std::fopen((own / fmt::format("{:%Y-%m-%d_%H-%M-%S}.log", now)).c_str(), "w"));
    }
    return ClientLog(std::move(file), std::move(mirror), path);
  }
  const fs::path& path() const { return path_; }

  void line(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string formatted =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z,{:.6f},{:x},6 {}\n",
                    fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms.count() % 1000,
                    elapsed_s, 0x7f3a06c0, text);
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

// What the client writes as the player moves, in the order current clients
// write it.
class Player {
 public:
  explicit Player(ClientLog* log) : log_(log) {}

  void join(uint64_t place) {
    if (!log_) return;
    ++servers_;
    log_->line(fmt::format("[FLog::Output] ! Joining game '{}' place {} at {}", job_id(), place,
                           rcc_address()));
    log_->line(
        fmt::format("[FLog::GameJoinLoadTime] Report game_join_loadtime: sid:{}, clienttime:0, "
                    "join_time:0.3, referral_page:ExperienceDetailsPage, placeid:{}, userid:1, "
                    "universeid:{}, ",
                    job_id(), place, place + 1));
    log_->line(fmt::format(
        "[FLog::Network] UDMUX Address = 127.0.0.1, Port = {0} | RCC Server Address = {1}, "
        "Port = {0}",
        50000 + servers_, rcc_address()));
    log_->line(fmt::format("[FLog::Network] serverId: 127.0.0.1|{}", 50000 + servers_));
  }
  void teleport(uint64_t place) {
    if (!log_) return;
    log_->line(fmt::format(
        "[FLog::UgcExperienceController] UgcExperienceController: doTeleport: joinScriptUrl "
        "https://assetgame.roblox.com/Game/Join.ashx?ticketVersion=2&ticket="
        "{{\"UserId\"%3a1%2c\"PlaceId\"%3a{}%2c\"IsTeleport\"%3atrue}}",
        place));
    log_->line("[FLog::Network] Time to disconnect replication data: 0.012000");
    join(place);
  }
  void leave() {
    if (!log_) return;
    log_->line("[FLog::Network] Time to disconnect replication data: 0.784300");
    log_->line("[FLog::SingleSurfaceApp] leaveUGCGameInternal");
    log_->line(
        "[FLog::SingleSurfaceApp] returnToLuaApp: ... App has been initialized, returning from "
        "game.");
  }
  void disconnect() {
    if (!log_) return;
    log_->line("[FLog::Network] Disconnect reason received: 277");
    log_->line("[FLog::Network] Connection lost");
    log_->line(
        "[FLog::Network] Connection lost: connectMode: Connected, timeMS:30000, "
        "connectionTime 29000");
    log_->line("[FLog::Network] Connection lost - Cannot contact server/client");
  }

 private:
  std::string job_id() const {
    return fmt::format("8f1c2b7e-{:04x}-4000-8000-{:012x}", servers_,
                       static_cast<unsigned>(::getpid()));
  }
  std::string rcc_address() const { return fmt::format("10.0.0.{}", servers_ % 250 + 1); }

  ClientLog* log_;
  unsigned servers_ = 0;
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

// Runs one command line; false for "quit".
bool run_command(std::string_view command, Player& player) {
  uint64_t place = 0;
  const auto number = [&](std::string_view prefix) {
    return command.starts_with(prefix) && parse_number(command.substr(prefix.size()), place);
  };
  if (number("join ")) {
    player.join(place);
  } else if (number("teleport ")) {
    player.teleport(place);
  } else if (command == "leave") {
    player.leave();
  } else if (command == "disconnect") {
    player.disconnect();
  } else if (command == "quit") {
    return false;
  } else {
    std::fprintf(stderr, "sober: unknown command: %.*s\n", static_cast<int>(command.size()),
                 command.data());
  }
  return true;
}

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
  const Client client = client_for(fs::read_symlink("/proc/self/exe").string());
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
                 "[--commands FILE] [--disconnect-after SECONDS]\n");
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
    std::fprintf(stderr, "sober: cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(
      display, RootWindow(display, screen), o.x, o.y, static_cast<unsigned>(o.width),
      static_cast<unsigned>(o.height), 0, BlackPixel(display, screen), BlackPixel(display, screen));
  std::string instance = client.instance;
  std::string klass = client.klass;
  XClassHint class_hint = {instance.data(), klass.data()};
  XSetClassHint(display, window, &class_hint);
  XStoreName(display, window, client.title);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const std::string_view title = client.title;
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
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
  if (!o.no_log) {
    const fs::path log_dir = o.log_dir.value_or(default_log_dir(client));
    log = ClientLog::open(log_dir, client);
    if (!log) {
      std::fprintf(stderr, "sober: cannot write a log in %s\n", log_dir.c_str());
      return 1;
    }
    log->line("[FLog::SingleSurfaceApp] setStage: (stage:InitializedLuaApp)");
  }
  Player player(log ? &*log : nullptr);
  if (o.place) player.join(*o.place);
  Commands commands(o.commands);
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

    if (frame % 6 == 0) {
      for (const std::string& command : commands.take())
        if (!run_command(command, player)) g_stop = 1;
    }
    if (o.disconnect_after_s && !disconnected) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const double elapsed_s =
          static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
      if (elapsed_s >= *o.disconnect_after_s) {
        player.disconnect();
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
