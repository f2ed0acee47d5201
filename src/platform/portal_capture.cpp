#include "platform/portal_capture.h"

// PipeWire's SPA builder macros use GNU statement expressions and compound
// literals, which clang's pedantic mode flags at every use.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include "base/mutex.h"
#include "platform/portal_frame.h"
#include "base/threads.h"

namespace zentrel::platform {
namespace {

constexpr auto kFormatTimeout = std::chrono::seconds(10);
// How long the first frame may take before the format's size is taken.
constexpr auto kFirstFrameTimeout = std::chrono::seconds(2);
// How long a stream whose size changed may send nothing before it is
// restarted: a game draws all the time.
constexpr auto kStallTimeout = std::chrono::seconds(4);
// A restart where the desktop cannot restore the choice shows the dialog;
// the stream waits that long for it.
constexpr auto kRestartDialogTimeout = std::chrono::seconds(60);

class FrameView final : public PixelBuffer {
 public:
  size_t bytes_per_row() const override { return stride_; }
  std::span<const uint8_t> bytes() const override { return bytes_; }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  void set(std::span<const uint8_t> bytes, size_t stride, uint32_t width, uint32_t height) {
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

void pw_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class PipeWireStream final : public CaptureStream {
 public:
  PipeWireStream(ScreenCast cast, StreamConfiguration configuration,
                 std::shared_ptr<SystemAudio> sound)
      : config_(configuration), sound_(std::move(sound)) {
    adopt(std::move(cast));
  }
  ~PipeWireStream() override {
    (void)stop_capture();
    if (restarter_.joinable()) restarter_.join();
    teardown();
    close_screencast(session_handle_);
  }

  // Connects and waits for the negotiated format and the first frame; the
  // size is then known (the crop's, where the buffers carry one).
  Result<void> connect() {
    pw_init_once();
    if (auto made = open_pipewire(); !made) return made;
    const auto deadline = std::chrono::steady_clock::now() + kFormatTimeout;
    MutexLock lock(mu_);
    while (source_width_ == 0 && !ended_) {
      if (std::chrono::steady_clock::now() >= deadline)
        return fail("the screen-cast stream sent no format");
      (void)changed_.wait_until(mu_, deadline);  // woken by the format or the end
    }
    // The first frame tells the crop; a source that sends none soon is
    // taken at the format's size.
    const auto frame_deadline = std::chrono::steady_clock::now() + kFirstFrameTimeout;
    while (!held_ && !ended_ && changed_.wait_until(mu_, frame_deadline)) {
    }
    if (ended_) return fail("the screen-cast stream ended at once: " + end_reason_);
    if (held_) {
      width_ = held_crop_.width;
      height_ = held_crop_.height;
    } else {
      width_ = source_width_;
      height_ = source_height_;
    }
    return {};
  }

  uint32_t width() {
    MutexLock lock(mu_);
    return width_;
  }
  uint32_t height() {
    MutexLock lock(mu_);
    return height_;
  }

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
    {
      MutexLock lock(mu_);
      if (active_) return {};
      active_ = true;
    }
    stop_.store(false);
    pacer_ = spawn_thread([this] { pace(); });
    if (config_.captures_audio) {
      audio_ = sound_->start(config_.sample_rate, config_.channel_count,
                             [this](const AudioBuffers& list) {
                               for (auto& [type, output] : outputs_)
                                 if (type == StreamOutputType::kAudio)
                                   output->on_sample(StreamSample{.audio = &list}, type);
                             });
    }
    return {};
  }

  Result<void> stop_capture() override {
    audio_.reset();
    {
      MutexLock lock(mu_);
      if (!active_) return {};
      active_ = false;
    }
    stop_.store(true);
    if (pacer_.joinable()) pacer_.join();
    return {};
  }

 private:
  // The cast's remote and node become this stream's (the PipeWire objects
  // are made from them by open_pipewire).
  void adopt(ScreenCast cast) {
    session_handle_ = std::move(cast.session_handle);
    node_id_.store(cast.node_id);
    pw_fd_ = cast.pipewire_fd.release();
    cursor_metadata_.store(cast.cursor_metadata);
  }

  Result<void> open_pipewire() {
    loop_ = pw_thread_loop_new("pw-capture", nullptr);
    if (!loop_) return fail("could not make a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return fail("could not make a PipeWire context");
    if (pw_thread_loop_start(loop_) < 0) return fail("could not start the PipeWire loop");
    pw_thread_loop_lock(loop_);
    Result<void> made = make_stream();
    pw_thread_loop_unlock(loop_);
    return made;
  }

  Result<void> make_stream() {
    core_ = pw_context_connect_fd(context_, pw_fd_, nullptr, 0);
    pw_fd_ = -1;  // the core owns it now, connected or not
    if (!core_) return fail("could not connect to the screen cast's PipeWire remote");
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, uint32_t id, int, int res, const char* message) {
        if (id == PW_ID_CORE)
          static_cast<PipeWireStream*>(data)->end(std::string("PipeWire: ") + message + " (" +
                                                  spa_strerror(res) + ")");
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    // A source that goes away (its window closed) leaves our stream merely
    // paused: the node's removal from the registry is what tells.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return fail("could not read the screen cast's PipeWire registry");
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* data, uint32_t id) {
        auto* self = static_cast<PipeWireStream*>(data);
        if (id == self->node_id_.load()) self->source_closed();
      };
      return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    stream_ = pw_stream_new(core_, "zentrel",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return fail("could not make a PipeWire stream");
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireStream*>(data);
        if (state == PW_STREAM_STATE_ERROR)
          self->end(std::string("screen-cast stream error: ") + (error ? error : "unknown"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
          self->source_closed();
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PipeWireStream*>(data)->param_changed(id, param);
      };
      e.process = [](void* data) { static_cast<PipeWireStream*>(data)->process(); };
      e.remove_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireStream*>(data)->buffer_removed(buffer);
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size_default{1280, 720}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{60, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_id_.load(),
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (rc < 0)
      return fail(std::string("could not connect to the screen-cast node: ") + spa_strerror(rc));
    return {};
  }

  // PipeWire's loop thread.
  void param_changed(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    uint32_t count = 0;
    // Memory the CPU can read: shared memory or a memfd, never a GPU buffer.
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Where the source is in each buffer: a compositor that sends a window
    // inside a larger buffer says so only to a consumer that asks.
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    if (cursor_metadata_.load())
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64), cursor_meta_size(1),
                                   cursor_meta_size(512))));
    pw_stream_update_params(stream_, params, count);
    MutexLock lock(mu_);
    const bool resized = source_width_ != 0 && (info.size.width != source_width_ ||
                                                info.size.height != source_height_);
    if (resized) {
      // A compositor may stop sending frames after such a change: pace()
      // watches for the next frame.
      renegotiated_at_ = std::chrono::steady_clock::now();
      frame_since_format_ = false;
    }
    source_width_ = info.size.width;
    source_height_ = info.size.height;
    spdlog::info("screen cast: format {}x{} ({})", info.size.width, info.size.height,
                 info.format == SPA_VIDEO_FORMAT_BGRA ? "BGRA" : "BGRx");
    changed_.notify_all();
  }

  static int32_t cursor_meta_size(int32_t side) {
    return int32_t(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
  }

  // PipeWire's loop thread: the newest buffer with a picture is delivered and
  // held (for repeats); the one held before goes back. A buffer with only
  // the pointer's news moves the pointer over the held picture.
  void process() {
    MutexLock lock(mu_);  // the pointer and the held buffer are the pacer's too
    pw_buffer* newest = nullptr;
    bool pointer_moved = false;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      if (cursor_metadata_.load()) pointer_moved |= pointer_.update(next->buffer);
      const spa_data& d = next->buffer->datas[0];
      if (!d.data || !d.chunk || d.chunk->size == 0 ||
          (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
        pw_stream_queue_buffer(stream_, next);
        continue;
      }
      if (newest) pw_stream_queue_buffer(stream_, newest);
      newest = next;
    }
    if (!newest) {
      if (pointer_moved && held_ && active_) deliver_held();
      return;
    }
    if (held_) pw_stream_queue_buffer(stream_, held_);
    held_ = newest;
    held_crop_ = buffer_crop(newest->buffer, source_width_, source_height_);
    frame_since_format_ = true;
    changed_.notify_all();
    if (active_) deliver_held();
  }

  // PipeWire's loop thread, before the buffer's memory is unmapped (the
  // source went away, or the format changed): it is not repeated again.
  void buffer_removed(pw_buffer* buffer) {
    MutexLock lock(mu_);
    if (held_ == buffer) held_ = nullptr;
  }

  // The held buffer's crop as a picture of its own size; the frame handler
  // fits it into the run's size.
  void deliver_held() REQUIRES(mu_) {
    const spa_data& d = held_->buffer->datas[0];
    const Crop crop = held_crop_;
    const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t{source_width_} * 4;
    const size_t available = std::min<size_t>(d.chunk->size, d.maxsize - d.chunk->offset);
    const size_t first = size_t{crop.y} * stride + size_t{crop.x} * 4;
    const size_t length = stride * (crop.height - 1) + size_t{crop.width} * 4;
    if (crop.width == 0 || crop.height == 0 || first + length > available) return;
    const auto* base = static_cast<const uint8_t*>(d.data) + d.chunk->offset + first;
    if (cursor_metadata_.load() && pointer_.visible) {
      composed_.resize(size_t{crop.width} * crop.height * 4);
      for (uint32_t y = 0; y < crop.height; ++y)
        std::memcpy(composed_.data() + size_t{y} * crop.width * 4, base + y * stride,
                    size_t{crop.width} * 4);
      pointer_.draw(composed_, crop.width, crop.height, crop.x, crop.y);
      view_.set(composed_, size_t{crop.width} * 4, crop.width, crop.height);
    } else {
      view_.set({base, length}, stride, crop.width, crop.height);
    }
    last_delivery_ = std::chrono::steady_clock::now();
    for (auto& [type, output] : outputs_)
      if (type == StreamOutputType::kScreen) output->on_sample(StreamSample{.image = &view_}, type);
  }

  // Delivers the held frame again whenever the source has been quiet for a
  // frame interval and a half; restarts a stream that sends nothing after
  // its size changed.
  void pace() {
    const auto interval = config_.minimum_frame_interval;
    auto next = std::chrono::steady_clock::now() + interval;
    while (!stop_.load()) {
      std::this_thread::sleep_until(next);
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + interval;
      if (stalled(now)) {
        // Once quietly; a second time it is worth telling.
        if (!restarter_.joinable())
          restarter_ = spawn_thread([this] { restart(); });
        else
          end("the screen cast stopped sending frames again after a restart");
      }
      MutexLock lock(mu_);
      if (held_ && active_ && now - last_delivery_ >= interval + interval / 2) deliver_held();
    }
  }

  // Whether the source has sent nothing for kStallTimeout since its size
  // changed (told once per change).
  bool stalled(std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    if (!renegotiated_at_ || frame_since_format_ || ended_ || now - *renegotiated_at_ < kStallTimeout)
      return false;
    renegotiated_at_.reset();
    return true;
  }

  // The restarter thread: the same choice again from the kept token (no
  // dialog where the desktop restores it), on a new PipeWire connection.
  void restart() {
    spdlog::info("screen cast: no frame since the source changed size; restarting the stream");
    auto cast = open_screencast({.dialog_timeout = kRestartDialogTimeout});
    if (!cast) {
      end("the screen cast stopped sending frames and could not be restarted: " +
          cast.error().error.chain());
      return;
    }
    {
      MutexLock lock(mu_);
      if (ended_) {
        close_screencast(cast->session_handle);
        return;
      }
      held_ = nullptr;  // its memory goes with the old connection
    }
    teardown_pipewire();
    close_screencast(session_handle_);
    adopt(std::move(*cast));
    if (auto made = open_pipewire(); !made) {
      end("the screen cast stopped sending frames and could not be restarted: " +
          made.error().chain());
      return;
    }
    spdlog::info("screen cast: stream restarted on node {}", node_id_.load());
  }

  // Any thread: the first end is reported, once, as a fault.
  void end(std::string reason) {
    if (!mark_ended(reason)) return;
    spdlog::warn("screen cast: stream ended: {}", reason);
    if (stopped_handler_) stopped_handler_(Error(reason));
  }

  // Any thread: the source went away (the window closed): a normal end.
  void source_closed() {
    if (!mark_ended("the screen-cast source went away")) return;
    spdlog::info("screen cast: the source closed");
    if (closed_handler_)
      closed_handler_();
    else if (stopped_handler_)
      stopped_handler_(Error("the screen-cast source went away"));
  }

  bool mark_ended(const std::string& reason) {
    MutexLock lock(mu_);
    if (ended_) return false;
    ended_ = true;
    end_reason_ = reason;
    changed_.notify_all();
    return true;
  }

  void teardown() {
    {
      MutexLock lock(mu_);
      ended_ = true;  // what ends the stream from here on is us
    }
    teardown_pipewire();
  }

  void teardown_pipewire() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
    }
    if (registry_) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
    }
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    if (pw_fd_ >= 0) ::close(pw_fd_);
    stream_ = nullptr;
    registry_ = nullptr;
    core_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
    pw_fd_ = -1;
  }

  const StreamConfiguration config_;
  const std::shared_ptr<SystemAudio> sound_;
  // Set before start_capture, read by the stream's threads after.
  std::vector<std::pair<StreamOutputType, std::shared_ptr<StreamOutput>>> outputs_;
  std::function<void(const Error&)> stopped_handler_;
  std::function<void()> closed_handler_;

  // The connection: made by connect(), remade by the restarter (the loop
  // thread stopped meanwhile), taken apart by the destructor.
  std::string session_handle_;
  std::atomic<uint32_t> node_id_{0};
  std::atomic<bool> cursor_metadata_{false};
  int pw_fd_ = -1;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  spa_hook core_listener_{};
  spa_hook stream_listener_{};

  Mutex mu_;
  CondVar changed_;
  uint32_t width_ GUARDED_BY(mu_) = 0;  // the first picture's, reported as the stream's size
  uint32_t height_ GUARDED_BY(mu_) = 0;
  uint32_t source_width_ GUARDED_BY(mu_) = 0;  // the buffers' size
  uint32_t source_height_ GUARDED_BY(mu_) = 0;
  pw_buffer* held_ GUARDED_BY(mu_) = nullptr;
  Crop held_crop_ GUARDED_BY(mu_);
  Pointer pointer_ GUARDED_BY(mu_);
  bool active_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string end_reason_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_delivery_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> renegotiated_at_ GUARDED_BY(mu_);
  bool frame_since_format_ GUARDED_BY(mu_) = true;
  FrameView view_ GUARDED_BY(mu_);
  std::vector<uint8_t> composed_ GUARDED_BY(mu_);

  std::atomic<bool> stop_{false};
  std::thread pacer_;
  std::thread restarter_;
  std::unique_ptr<AudioCapture> audio_;
};

}  // namespace

std::expected<PortalStream, ScreenCastFailure> open_portal_stream(
    const StreamConfiguration& configuration, const ScreenCastOptions& options,
    std::shared_ptr<SystemAudio> sound) {
  auto cast = open_screencast(options);
  if (!cast) return std::unexpected(std::move(cast.error()));
  PortalStream out{.source_type = cast->source_type,
                   .available_types = cast->available_types,
                   .restored = cast->restored};
  auto stream = std::make_unique<PipeWireStream>(std::move(*cast), configuration, std::move(sound));
  if (auto connected = stream->connect(); !connected)
    return std::unexpected(ScreenCastFailure{ScreenCastRefusal::kFailed, connected.error()});
  out.width = stream->width();
  out.height = stream->height();
  out.stream = std::move(stream);
  return out;
}

}  // namespace zentrel::platform
