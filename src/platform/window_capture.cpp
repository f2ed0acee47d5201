#include "platform/window_capture.h"
#include "platform/x_connect.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/sigpipe.h"
#include "base/threads.h"
#include "platform/window_list.h"

// Xlib last: its macros (Status, Bool) clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

namespace zentrel::platform {

std::optional<std::span<const uint8_t>> PixelBuffer::row(size_t index) const {
  const std::span<const uint8_t> all = bytes();
  const size_t stride = bytes_per_row();
  if (stride == 0 || index * stride >= all.size()) return std::nullopt;
  return all.subspan(index * stride, std::min(stride, all.size() - index * stride));
}

namespace {

// Xlib reports protocol errors through one process-wide handler whose default
// ends the process. Errors on our capture displays are expected (a window
// vanishes between two requests) and are detected from the calls' results,
// so the handler ignores them; errors on other displays go to the previous
// handler.
Mutex g_displays_mu;
std::set<Display*> g_displays GUARDED_BY(g_displays_mu);
// Those that lost their connection.
std::set<Display*> g_dead_displays GUARDED_BY(g_displays_mu);
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

bool is_ours(Display* display) {
  MutexLock lock(g_displays_mu);
  return g_displays.contains(display);
}
bool is_dead(Display* display) {
  MutexLock lock(g_displays_mu);
  return g_dead_displays.contains(display);
}

int ignore_our_errors(Display* display, XErrorEvent* event) {
  if (is_ours(display)) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// A lost connection must not end the process either (Xlib's default I/O
// handler and exit hook both call exit): the capture thread notices the
// dead display through failing calls and ends its stream.
int survive_our_io_errors(Display* display) {
  if (!is_ours(display) && g_previous_io_handler) return g_previous_io_handler(display);
  if (!is_ours(display)) std::exit(1);  // what Xlib would have done
  {
    MutexLock lock(g_displays_mu);
    g_dead_displays.insert(display);
  }
  return 0;
}
void keep_running_on_io_error(Display*, void*) {}

struct DisplayCloser {
  void operator()(Display* display) const {
    bool dead = false;
    {
      MutexLock lock(g_displays_mu);
      g_displays.erase(display);
      dead = g_dead_displays.erase(display) > 0;
    }
    // Xlib's state after a lost connection is not safe to call into (calls
    // may wait for replies that never come): a dead display is abandoned.
    if (!dead) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr> open_display() {
  static std::once_flag handler_installed;
  std::call_once(handler_installed, [] {
    g_previous_handler = XSetErrorHandler(ignore_our_errors);
    g_previous_io_handler = XSetIOErrorHandler(survive_our_io_errors);
  });
  Display* display = open_x_display(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    return fail(fmt::format("opening X display \"{}\"", name ? name : ""));
  }
  {
    MutexLock lock(g_displays_mu);
    g_displays.insert(display);
  }
  XSetIOErrorExitHandler(display, keep_running_on_io_error, nullptr);
  return DisplayPtr(display);
}

// A view of the latest frame, cut or padded to the configured size.
class FrameView final : public PixelBuffer {
 public:
  size_t bytes_per_row() const override { return stride_; }
  std::span<const uint8_t> bytes() const override { return bytes_; }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  void set(std::span<const uint8_t> bytes, size_t stride, uint32_t width = 0, uint32_t height = 0) {
    bytes_ = bytes;
    stride_ = stride;
    width_ = width;
    height_ = height;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t stride_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

class X11Stream final : public CaptureStream {
 public:
  X11Stream(uint32_t window, StreamConfiguration configuration, std::shared_ptr<SystemAudio> sound)
      : window_(window), config_(configuration), sound_(std::move(sound)) {}
  ~X11Stream() override { (void)stop_capture(); }

  void add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) override {
    outputs_.emplace_back(type, std::move(output));
  }
  void on_stopped(std::function<void(const Error&)> handler) override {
    stopped_handler_ = std::move(handler);
  }
  void on_source_closed(std::function<void()> handler) override {
    closed_handler_ = std::move(handler);
  }

  Result<void> start_capture() override {
    if (thread_.joinable()) return {};
    if (auto opened = open_window(); !opened) {
      release_x();
      return opened;
    }
    stop_.store(false);
    thread_ = spawn_thread([this] { frame_loop(); });
    if (config_.captures_audio) {
      audio_ = sound_->start(config_.sample_rate, config_.channel_count,
                             [this](const AudioBuffers& list) {
                               deliver(StreamSample{.audio = &list}, StreamOutputType::kAudio);
                             });
    }
    return {};
  }

  Result<void> stop_capture() override {
    audio_.reset();
    if (!thread_.joinable()) return {};
    stop_.store(true);
    thread_.join();
    release_x();
    return {};
  }

 private:
  Result<void> open_window() {
    auto display = open_display();
    if (!display) return fail(display.error());
    display_ = std::move(*display);
    Display* d = display_.get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2))
      return fail("the X server offers no Composite extension (0.2 or later)");
    if (!XShmQueryExtension(d)) return fail("the X server offers no MIT-SHM extension");
    int fixes_event = 0, fixes_error = 0;
    has_xfixes_ = XFixesQueryExtension(d, &fixes_event, &fixes_error);

    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window_, &attributes))
      return fail(fmt::format("window 0x{:x} is gone", window_));
    if ((attributes.depth != 24 && attributes.depth != 32) ||
        attributes.visual->red_mask != 0xff0000 || attributes.visual->green_mask != 0xff00 ||
        attributes.visual->blue_mask != 0xff)
      return fail(fmt::format("window 0x{:x}: pixel format of depth {} not supported", window_,
                              attributes.depth));
    source_width_ = static_cast<uint32_t>(attributes.width);
    source_height_ = static_cast<uint32_t>(attributes.height);
    viewable_ = attributes.map_state == IsViewable;

    XSelectInput(d, window_, StructureNotifyMask);
    // Off-screen storage for the window, so covering windows never show.
    XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
    redirected_ = true;
    visual_ = attributes.visual;
    depth_ = static_cast<unsigned>(attributes.depth);
    if (auto made = make_image(); !made) return made;
    if (viewable_) name_pixmap();
    return {};
  }

  // The shared image for the window's current size.
  Result<void> make_image() {
    Display* d = display_.get();
    image_ =
        XShmCreateImage(d, visual_, depth_, ZPixmap, nullptr, &shm_, source_width_, source_height_);
    if (!image_ || image_->bits_per_pixel != 32)
      return fail(fmt::format("window 0x{:x}: no 32-bit shared image", window_));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * source_height_,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return fail(os_error().context("creating shared memory for frames"));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Removed now: the segment lives until the last detach, even if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return fail(os_error().context("attaching shared memory for frames"));
    }
    std::memset(shm_.shmaddr, 0, static_cast<size_t>(image_->bytes_per_line) * source_height_);
    shm_.readOnly = False;
    if (!XShmAttach(d, &shm_)) return fail("the X server could not attach the frame memory");
    shm_attached_ = true;
    XSync(d, False);
    resized_ = source_width_ != config_.width || source_height_ != config_.height;
    return {};
  }

  void release_image() {
    Display* d = display_.get();
    if (shm_attached_) XShmDetach(d, &shm_);
    shm_attached_ = false;
    if (!is_dead(d)) XSync(d, False);
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  // The window took a new size: frames follow it, and the receiver scales
  // them into the stream's size.
  Result<void> follow_resize(uint32_t width, uint32_t height) {
    spdlog::info("window capture: window 0x{:x} resized from {}x{} to {}x{}", window_,
                 source_width_, source_height_, width, height);
    free_pixmap();
    release_image();
    source_width_ = width;
    source_height_ = height;
    if (auto made = make_image(); !made) return made;
    if (viewable_) name_pixmap();
    return {};
  }

  void name_pixmap() {
    free_pixmap();
    pixmap_ = XCompositeNameWindowPixmap(display_.get(), window_);
  }
  void free_pixmap() {
    if (pixmap_ != 0) XFreePixmap(display_.get(), pixmap_);
    pixmap_ = 0;
  }

  void release_x() {
    if (!display_) return;
    Display* d = display_.get();
    if (is_dead(d)) {
      // Only our own memory is released; the server side went with it.
      pixmap_ = 0;
      redirected_ = shm_attached_ = false;
    }
    free_pixmap();
    if (redirected_) XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
    redirected_ = false;
    release_image();
    display_.reset();
  }

  // Handles structure events; an error when the stream must end.
  Result<void> handle_events() {
    Display* d = display_.get();
    if (is_dead(d)) return fail("connection to the X display lost");
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      switch (event.type) {
        case ConfigureNotify:
          if (event.xconfigure.window != static_cast<Window>(window_)) break;
          if (event.xconfigure.width > 0 && event.xconfigure.height > 0 &&
              (static_cast<uint32_t>(event.xconfigure.width) != source_width_ ||
               static_cast<uint32_t>(event.xconfigure.height) != source_height_)) {
            if (auto followed = follow_resize(static_cast<uint32_t>(event.xconfigure.width),
                                              static_cast<uint32_t>(event.xconfigure.height));
                !followed)
              return followed;
          }
          break;
        case UnmapNotify:
          viewable_ = false;
          free_pixmap();
          break;
        case MapNotify:
          viewable_ = true;
          name_pixmap();
          break;
        case DestroyNotify:
          if (event.xdestroywindow.window == static_cast<Window>(window_)) {
            closed_ = true;
            return fail(fmt::format("window 0x{:x} closed", window_));
          }
          break;
        default:
          break;
      }
    }
    return {};
  }

  // Reads the window's pixels into the shared image. While the window is
  // unmapped the image keeps its last content, so the picture freezes
  // instead of the encoder starving.
  Result<void> grab() {
    Display* d = display_.get();
    if (is_dead(d)) return fail("connection to the X display lost");
    fresh_ = false;
    if (!viewable_ || pixmap_ == 0) return {};
    if (XShmGetImage(d, pixmap_, image_, 0, 0, AllPlanes)) {
      fresh_ = true;
      return {};
    }
    // The pixmap may be stale (the window was remapped); name it again once.
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window_, &attributes)) {
      if (is_dead(d)) return fail("connection to the X display lost");
      closed_ = true;
      return fail(fmt::format("window 0x{:x} closed", window_));
    }
    if (attributes.map_state != IsViewable) {
      viewable_ = false;
      return {};
    }
    name_pixmap();
    fresh_ = XShmGetImage(d, pixmap_, image_, 0, 0, AllPlanes);
    if (!fresh_)
      spdlog::debug("window capture: reading window 0x{:x} failed; repeating the last frame",
                    window_);
    return {};
  }

  // Draws the pointer into the grabbed picture when it is over the window:
  // the server's window pixels never include it. XFixes gives its image
  // (premultiplied ARGB) and place.
  void draw_cursor() {
    // Drawn once per grabbed picture: a frozen one already shows it.
    if (!config_.shows_cursor || !has_xfixes_ || !image_ || !fresh_) return;
    Display* d = display_.get();
    int wx = 0, wy = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &wx, &wy, &child)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    if (!cursor) return;
    const int left = cursor->x - cursor->xhot - wx;
    const int top = cursor->y - cursor->yhot - wy;
    auto* pixels = reinterpret_cast<uint8_t*>(image_->data);
    const size_t stride = static_cast<size_t>(image_->bytes_per_line);
    for (int cy = 0; cy < cursor->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= static_cast<int>(source_height_)) continue;
      for (int cx = 0; cx < cursor->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= static_cast<int>(source_width_)) continue;
        // Xlib hands the 32-bit pixels out as longs.
        const auto argb = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx]);
        const uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        uint8_t* out = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
        for (int c = 0; c < 3; ++c) {
          const uint32_t src = (argb >> (8 * c)) & 0xff;  // B, G, R: premultiplied
          out[c] = static_cast<uint8_t>(src + out[c] * (255 - alpha) / 255);
        }
      }
    }
    XFree(cursor);
  }

  void deliver_frame() {
    draw_cursor();
    const auto* data = reinterpret_cast<const uint8_t*>(image_->data);
    const size_t stride = static_cast<size_t>(image_->bytes_per_line);
    if (resized_) {
      // The whole window as it is now; the receiver fits it into the stream.
      const size_t length = stride * (source_height_ - 1) + size_t{source_width_} * 4;
      view_.set({data, length}, stride, source_width_, source_height_);
    } else {
      const size_t length = stride * (config_.height - 1) + size_t{config_.width} * 4;
      view_.set({data, length}, stride);
    }
    deliver(StreamSample{.image = &view_}, StreamOutputType::kScreen);
  }

  void deliver(const StreamSample& sample, StreamOutputType type) {
    for (auto& [output_type, output] : outputs_)
      if (output_type == type) output->on_sample(sample, type);
  }

  void frame_loop() {
    // Writing to a display that died raises SIGPIPE: the write fails instead.
    block_sigpipe_in_this_thread();
    const auto interval = config_.minimum_frame_interval;
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      Result<void> ok = handle_events();
      if (ok) ok = grab();
      if (!ok) {
        if (closed_ && closed_handler_) {
          spdlog::info("window capture: stream ended: {}", ok.error().chain());
          closed_handler_();
          return;
        }
        spdlog::warn("window capture: stream ended: {}", ok.error().chain());
        if (stopped_handler_) stopped_handler_(ok.error());
        return;
      }
      deliver_frame();
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // After a stall, carry on from now rather than delivering a burst.
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  // Constant after construction.
  const uint32_t window_;
  const StreamConfiguration config_;
  const std::shared_ptr<SystemAudio> sound_;

  // Set before start_capture, read-only afterwards.
  std::vector<std::pair<StreamOutputType, std::shared_ptr<StreamOutput>>> outputs_;
  std::function<void(const Error&)> stopped_handler_;
  std::function<void()> closed_handler_;

  // Used by the caller's thread before the frame thread starts and after it
  // is joined, by the frame thread in between.
  DisplayPtr display_;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  bool redirected_ = false;
  XImage* image_ = nullptr;
  Pixmap pixmap_ = 0;
  bool viewable_ = false;
  bool closed_ = false;  // the window was destroyed
  bool has_xfixes_ = false;
  bool fresh_ = false;    // the image was grabbed on this pass
  bool resized_ = false;  // the window's size is not the stream's
  Visual* visual_ = nullptr;
  unsigned depth_ = 0;
  uint32_t source_width_ = 0;
  uint32_t source_height_ = 0;
  FrameView view_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<AudioCapture> audio_;
};

class X11WindowCapture final : public WindowCapture {
 public:
  X11WindowCapture(std::shared_ptr<WindowList> windows, std::shared_ptr<SystemAudio> sound)
      : windows_(std::move(windows)), sound_(std::move(sound)) {}

  Result<std::vector<CapturableWindow>> capturable_windows() override {
    auto windows = windows_->on_screen_windows();
    if (!windows) return fail(windows.error());
    std::vector<CapturableWindow> out;
    for (const auto& w : *windows)
      if (w.number) out.push_back({static_cast<uint32_t>(*w.number)});
    return out;
  }

  Result<std::unique_ptr<CaptureStream>> make_stream(
      uint32_t window_id, const StreamConfiguration& configuration) override {
    if (configuration.width == 0 || configuration.height == 0)
      return fail(
          fmt::format("frame size {}x{} is empty", configuration.width, configuration.height));
    return std::make_unique<X11Stream>(window_id, configuration, sound_);
  }

 private:
  // Constant after construction.
  const std::shared_ptr<WindowList> windows_;
  const std::shared_ptr<SystemAudio> sound_;
};

}  // namespace

std::shared_ptr<WindowCapture> make_x11_window_capture(std::shared_ptr<WindowList> windows,
                                                       std::shared_ptr<SystemAudio> sound) {
  return std::make_shared<X11WindowCapture>(std::move(windows), std::move(sound));
}

}  // namespace zentrel::platform
