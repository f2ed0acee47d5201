// Preloaded into xdg-desktop-portal-wlr under a compositor that renders with
// pixman. Such a compositor offers screencopy buffers in shared memory only,
// and the portal backend refuses to start a cast without a DMA-BUF format
// among the offers. After each shared-memory offer this reports a DMA-BUF
// offer of the same format and size, so the negotiation completes; a
// consumer that asks for shared-memory buffers (ours, pipewiresrc) then gets
// exactly those.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <new>

struct wl_proxy;
extern "C" const char* wl_proxy_get_class(wl_proxy* proxy);

namespace {

// zwlr_screencopy_frame_v1 events, in protocol order (version 3).
enum Event { kBuffer, kFlags, kReady, kFailed, kDamage, kLinuxDmabuf, kBufferDone, kEventCount };

using Fn = void (*)();
using AddListener = int (*)(wl_proxy*, Fn*, void*);

struct Wrapped {
  Fn table[kEventCount];
  Fn* original;
  void* data;
};

// wl_shm formats equal DRM fourcc codes except the two oldest.
uint32_t fourcc_of_shm(uint32_t format) {
  if (format == 0) return 0x34325241;  // AR24
  if (format == 1) return 0x34325258;  // XR24
  return format;
}

template <class... A>
void forward(Wrapped* w, Event e, A... args) {
  if (auto fn = w->original[e]) reinterpret_cast<void (*)(void*, A...)>(fn)(w->data, args...);
}

void on_buffer(void* d, wl_proxy* f, uint32_t format, uint32_t width, uint32_t height,
               uint32_t stride) {
  auto* w = static_cast<Wrapped*>(d);
  forward(w, kBuffer, f, format, width, height, stride);
  forward(w, kLinuxDmabuf, f, fourcc_of_shm(format), width, height);
}
void on_flags(void* d, wl_proxy* f, uint32_t flags) {
  forward(static_cast<Wrapped*>(d), kFlags, f, flags);
}
// The frame is destroyed by the handler of its last event: ready or failed.
void on_ready(void* d, wl_proxy* f, uint32_t hi, uint32_t lo, uint32_t nsec) {
  auto* w = static_cast<Wrapped*>(d);
  forward(w, kReady, f, hi, lo, nsec);
  delete w;
}
void on_failed(void* d, wl_proxy* f) {
  auto* w = static_cast<Wrapped*>(d);
  forward(w, kFailed, f);
  delete w;
}
void on_damage(void* d, wl_proxy* f, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  forward(static_cast<Wrapped*>(d), kDamage, f, x, y, width, height);
}
// The compositor's own DMA-BUF offers (none under pixman) are dropped: each
// shared-memory offer already brought one.
void on_linux_dmabuf(void*, wl_proxy*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* d, wl_proxy* f) { forward(static_cast<Wrapped*>(d), kBufferDone, f); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int wl_proxy_add_listener(wl_proxy* proxy,
                                                                            Fn* implementation,
                                                                            void* data) {
  static auto next = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
    return next(proxy, implementation, data);
  auto* w = new (std::nothrow)
      Wrapped{{reinterpret_cast<Fn>(on_buffer), reinterpret_cast<Fn>(on_flags),
               reinterpret_cast<Fn>(on_ready), reinterpret_cast<Fn>(on_failed),
               reinterpret_cast<Fn>(on_damage), reinterpret_cast<Fn>(on_linux_dmabuf),
               reinterpret_cast<Fn>(on_buffer_done)},
              implementation,
              data};
  if (!w) return next(proxy, implementation, data);
  int rc = next(proxy, w->table, w);
  if (rc != 0) delete w;
  return rc;
}
