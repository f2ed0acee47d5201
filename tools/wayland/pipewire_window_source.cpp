// One application window's picture as a PipeWire video node, for tests:
// what a desktop's screen-cast backend hands over when the user shares a
// window. The picture is fixed so a test can find it in a recording: the
// left half red, the right half blue, and a yellow bar moving across the top
// quarter (the source is live: it never stops sending).
//
//   pipewire_window_source [--width W] [--height H] [--rate FPS]
//
// Connects to the session's PipeWire ($XDG_RUNTIME_DIR/pipewire-0), prints
// "node ID" on a line of its own once the node exists, and drives its own
// graph at FPS with BGRx frames in memory the CPU can map. Ends on SIGTERM or
// SIGINT, and with the process that started it.
// PipeWire's SPA builder macros use GNU statement expressions and compound
// literals, which clang's pedantic mode flags at every use.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The picture's colours, as 0xRRGGBB.
constexpr uint32_t kLeft = 0xd02820;
constexpr uint32_t kRight = 0x2040d0;
constexpr uint32_t kBar = 0xf0e020;

struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_hook listener{};
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t rate = 30;
  uint64_t frame = 0;
  bool announced = false;
};

uint32_t bgrx(uint32_t rgb) {
  // Memory order B, G, R, x: a little-endian word 0xxxRRGGBB.
  return rgb & 0xffffff;
}

void draw(const Source& s, uint8_t* pixels, uint32_t stride) {
  const uint32_t bar_width = s.width / 10;
  const uint32_t bar_x = uint32_t((s.frame * 8) % (s.width - bar_width));
  for (uint32_t y = 0; y < s.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pixels + size_t{y} * stride);
    for (uint32_t x = 0; x < s.width; ++x) {
      const bool bar = y < s.height / 4 && x >= bar_x && x < bar_x + bar_width;
      row[x] = bgrx(bar ? kBar : x < s.width / 2 ? kLeft : kRight);
    }
  }
}

void on_process(void* data) {
  auto* s = static_cast<Source*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  const uint32_t stride = s->width * 4;
  if (d.data && d.maxsize >= stride * s->height) {
    draw(*s, static_cast<uint8_t*>(d.data), stride);
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = stride * s->height;
    ++s->frame;
  }
  pw_stream_queue_buffer(s->stream, b);
}

void on_timeout(void* data, uint64_t) {
  auto* s = static_cast<Source*>(data);
  pw_stream_trigger_process(s->stream);
}

void set_timer(Source& s, bool running) {
  timespec value{}, interval{};
  if (running) {
    value.tv_nsec = 1;
    interval.tv_nsec = long(1'000'000'000 / s.rate);
  }
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &value, &interval, false);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "pipewire_window_source: %s\n", error ? error : "stream error");
    pw_main_loop_quit(s->loop);
    return;
  }
  if (!s->announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    s->announced = true;
    std::printf("node %u\n", pw_stream_get_node_id(s->stream));
    std::fflush(stdout);
  }
  set_timer(*s, state == PW_STREAM_STATE_STREAMING);
}

// Once the consumer agreed on the format: buffers of whole frames, in memory
// both sides can map.
void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Source*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  uint8_t storage[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const int stride = int(s->width * 4);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * int(s->height)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
  pw_stream_update_params(s->stream, params, 1);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Source*>(data)->loop); }

bool parse(int argc, char** argv, Source& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0 || value > 8192) return false;
    if (flag == "--width")
      s.width = uint32_t(value);
    else if (flag == "--height")
      s.height = uint32_t(value);
    else if (flag == "--rate")
      s.rate = uint32_t(value);
    else
      return false;
  }
  return argc % 2 == 1 && s.width >= 20 && s.height >= 4;
}

}  // namespace

int main(int argc, char** argv) {
  Source s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr, "usage: pipewire_window_source [--width W] [--height H] [--rate FPS]\n");
    return 2;
  }
  // The window belongs to whoever started us: it goes when they go.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;

  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, &s);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
  s.timer = pw_loop_add_timer(loop, on_timeout, &s);

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
  }();
  s.stream = pw_stream_new_simple(
      loop, "zentrel-window-source",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                        PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_MEDIA_CLASS, "Video/Source",
                        PW_KEY_NODE_NAME, "zentrel-window-source", nullptr),
      &events, &s);

  uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle size{s.width, s.height};
  spa_fraction rate{s.rate, 1};
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
  const int rc = pw_stream_connect(
      s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (rc < 0) {
    std::fprintf(stderr, "pipewire_window_source: cannot connect: %s\n", spa_strerror(rc));
    return 1;
  }
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}
