// A stand-in for Sober drawing natively on Wayland: one xdg toplevel with
// app_id "org.vinegarhq.Sober" and title "Roblox", redrawn at every frame
// callback with moving content (a compositor sends screen frames only on
// change). Runs until killed or the compositor goes away.
// With --log-dir it also writes a client log there, as the game does when it
// joins a place (--place, default 1818).
//   wayland_game_window [--size WIDTHxHEIGHT] [--log-dir DIR] [--place ID]
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

namespace {

struct State {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  int width = 800, height = 600;
  bool configured = false;
  bool closed = false;
  uint32_t frame = 0;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* s = static_cast<State*>(data);
  if (!std::strcmp(interface, wl_compositor_interface.name))
    s->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  else if (!std::strcmp(interface, wl_shm_interface.name))
    s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (!std::strcmp(interface, xdg_wm_base_interface.name))
    s->wm_base =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase = {on_ping};

void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<State*>(data)->configured = true;
}
const xdg_surface_listener kSurface = {on_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* s = static_cast<State*>(data);
  if (w > 0 && h > 0) s->width = w, s->height = h;
}
void on_close(void* data, xdg_toplevel*) { static_cast<State*>(data)->closed = true; }
const xdg_toplevel_listener kToplevel = {on_toplevel_configure, on_close};

void on_buffer_release(void*, wl_buffer* buffer) { wl_buffer_destroy(buffer); }
const wl_buffer_listener kBuffer = {on_buffer_release};

// A dark blue field with a bright bar that crosses the window every second
// or so, and a frame counter's bits along the top: every frame differs.
void paint(uint32_t* px, int w, int h, uint32_t frame) {
  const int bar_x = static_cast<int>((frame * 13) % static_cast<uint32_t>(w));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c = 0xff203060;
      if (x >= bar_x && x < bar_x + w / 10) c = 0xffe0c020;
      if (y < 16 && ((frame >> (x * 32 / w)) & 1)) c = 0xffffffff;
      px[y * w + x] = c;
    }
}

wl_buffer* draw(State& s) {
  const int stride = s.width * 4, size = stride * s.height;
  int fd = memfd_create("frame", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
  void* mem = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return close(fd), nullptr;
  paint(static_cast<uint32_t*>(mem), s.width, s.height, s.frame);
  munmap(mem, size_t(size));
  wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, size);
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, s.width, s.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buffer, &kBuffer, nullptr);
  return buffer;
}

void redraw(State& s);
void on_frame_done(void* data, wl_callback* cb, uint32_t) {
  wl_callback_destroy(cb);
  redraw(*static_cast<State*>(data));
}
const wl_callback_listener kFrame = {on_frame_done};

void redraw(State& s) {
  ++s.frame;
  wl_buffer* buffer = draw(s);
  if (!buffer) return;
  wl_callback* cb = wl_surface_frame(s.surface);
  wl_callback_add_listener(cb, &kFrame, &s);
  wl_surface_attach(s.surface, buffer, 0, 0);
  wl_surface_damage(s.surface, 0, 0, s.width, s.height);
  wl_surface_commit(s.surface);
}

// A client log in the game's form: "<UTC time>,<seconds>,<thread>,6 <text>".
bool write_join_log(const std::string& dir, const std::string& place) {
  ::mkdir(dir.c_str(), 0755);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32], when[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string path =
      dir + "/0.0.0.0_" + stamp + "Z_Player_" + std::to_string(::getpid()) + "_last.log";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "%s.000Z,0.000000,7f3a,6 [FLog::Output] ! Joining game "
               "'8f1c2b7e-0000-4000-8000-%012x' place %s at 127.0.0.1\n",
               when, static_cast<unsigned>(::getpid()), place.c_str());
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  std::string log_dir, place = "1818";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size" && std::sscanf(argv[i + 1], "%dx%d", &s.width, &s.height) == 2) continue;
    if (option == "--log-dir") {
      log_dir = argv[i + 1];
      continue;
    }
    if (option == "--place") {
      place = argv[i + 1];
      continue;
    }
    std::fprintf(stderr, "usage: %s [--size WIDTHxHEIGHT] [--log-dir DIR] [--place ID]\n", argv[0]);
    return 2;
  }
  if (!log_dir.empty() && !write_join_log(log_dir, place)) {
    std::fprintf(stderr, "cannot write a log in %s\n", log_dir.c_str());
    return 1;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  std::printf("using video backend: wayland\n");
  std::fflush(stdout);
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &s);
  wl_display_roundtrip(display);
  if (!s.compositor || !s.shm || !s.wm_base) {
    std::fprintf(stderr, "compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(s.wm_base, &kWmBase, &s);
  s.surface = wl_compositor_create_surface(s.compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(s.wm_base, s.surface);
  xdg_surface_add_listener(xs, &kSurface, &s);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevel, &s);
  xdg_toplevel_set_title(top, "Roblox");
  xdg_toplevel_set_app_id(top, "org.vinegarhq.Sober");
  wl_surface_commit(s.surface);
  while (!s.configured && wl_display_dispatch(display) != -1) {
  }
  redraw(s);
  while (!s.closed && wl_display_dispatch(display) != -1) {
  }
  wl_display_disconnect(display);
  return 0;
}
