// The window-capture back end driven by a synthetic stream through the
// platform seam, with a fake encoder script that records its arguments and
// what it reads.
#include "capture/window_method.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/ffbin.h"
#include "platform/window_list.h"
#include "support/test_support.h"

namespace zentrel::capture {
namespace {
namespace fs = std::filesystem;
using platform::AudioBuffer;
using platform::AudioBuffers;
using platform::StreamOutputType;
using platform::StreamSample;
using testing::LogCapture;
using testing::TempDir;

constexpr uint32_t kWindowId = 0x400007;
// 32 × 18 points at the default scale of 2: a 64 × 36 pixel frame.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 36;

class FakeWindows final : public platform::WindowList {
 public:
  explicit FakeWindows(bool has_game) : has_game_(has_game) {}
  Result<std::vector<platform::WindowInfo>> on_screen_windows() override {
    if (!has_game_) return std::vector<platform::WindowInfo>{};
    platform::WindowInfo game;
    game.number = kWindowId;
    game.client = platform::ClientKind::kPlayer;
    game.layer = 0;
    game.bounds = PixelRect{20, 40, 64, 36};
    return std::vector<platform::WindowInfo>{game};
  }

 private:
  const bool has_game_;
};

// An image with `padding` bytes after each row; pixel bytes count up.
class FakeImage final : public platform::PixelBuffer {
 public:
  FakeImage(uint32_t width, uint32_t height, size_t padding, uint8_t seed)
      : stride_(width * 4 + padding), bytes_(stride_ * height) {
    for (size_t i = 0; i < bytes_.size(); ++i)
      bytes_[i] = i % stride_ >= width * 4 ? 0xEE : static_cast<uint8_t>(seed + i * 7);
  }
  size_t bytes_per_row() const override { return stride_; }
  std::span<const uint8_t> bytes() const override { return bytes_; }

  // The picture without padding: what the encoder must receive.
  std::vector<uint8_t> picture(uint32_t width) const {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes_.size(); at += stride_)
      out.insert(out.end(), bytes_.begin() + static_cast<long>(at),
                 bytes_.begin() + static_cast<long>(at + width * 4));
    return out;
  }

 private:
  size_t stride_;
  std::vector<uint8_t> bytes_;
};

class FakeStream final : public platform::CaptureStream {
 public:
  explicit FakeStream(std::optional<std::string> start_error) : start_error_(start_error) {}
  void add_output(std::shared_ptr<platform::StreamOutput> output, StreamOutputType type) override {
    outputs.emplace_back(type, std::move(output));
  }
  void on_stopped(std::function<void(const Error&)> handler) override { stopped = handler; }
  Result<void> start_capture() override {
    if (start_error_) return fail(*start_error_);
    running = true;
    return {};
  }
  Result<void> stop_capture() override {
    running = false;
    return {};
  }
  void deliver(const StreamSample& sample, StreamOutputType type) {
    for (auto& [t, output] : outputs)
      if (t == type) output->on_sample(sample, type);
  }

  std::vector<std::pair<StreamOutputType, std::shared_ptr<platform::StreamOutput>>> outputs;
  std::function<void(const Error&)> stopped;
  bool running = false;

 private:
  std::optional<std::string> start_error_;
};

class FakeCapture final : public platform::WindowCapture {
 public:
  Result<std::vector<platform::CapturableWindow>> capturable_windows() override {
    if (content_error) return fail(*content_error);
    if (!window_shared) return std::vector<platform::CapturableWindow>{{1}};
    return std::vector<platform::CapturableWindow>{{1}, {kWindowId}};
  }
  Result<std::unique_ptr<platform::CaptureStream>> make_stream(
      uint32_t window_id, const platform::StreamConfiguration& configuration) override {
    ++streams_made;
    this->window_id = window_id;
    this->configuration = configuration;
    auto stream = std::make_unique<FakeStream>(start_error);
    last = stream.get();
    return stream;
  }

  std::optional<std::string> content_error;
  std::optional<std::string> start_error;
  bool window_shared = true;
  int streams_made = 0;
  uint32_t window_id = 0;
  platform::StreamConfiguration configuration;
  FakeStream* last = nullptr;  // owned by the back end's session
};

// A private world for one back end: fakes in the seams, a fake encoder
// that writes its arguments to "args" and its input to "frames.raw".
class WindowCaptureMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_fake_encoder(dir_.path() / "bin" / "ffmpeg",
                                "d=$(dirname \"$0\")/..\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
                                "exec cat > \"$d/frames.raw\"\n");
    fs::create_directories(segments());
    app_.encoder.reset({.fixed_dirs = {dir_.path() / "bin"}});
  }

  fs::path segments() const { return dir_.path() / "segments"; }
  std::vector<std::string> encoder_args() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(dir_.path() / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t frames_size() const {
    std::error_code ec;
    auto size = fs::file_size(dir_.path() / "frames.raw", ec);
    return ec ? 0 : size;
  }
  bool encoder_started() {
    return testing::wait_until([&] { return fs::exists(dir_.path() / "frames.raw"); });
  }

  App app_;
  TempDir dir_;
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  platform::ScopedFake<platform::WindowCapture> capture_fake_{app_.desktop.window_capture,
                                                              capture_};
  platform::ScopedFake<platform::WindowList> windows_fake_{app_.desktop.window_list,
                                                           std::make_shared<FakeWindows>(true)};
};

TEST_F(WindowCaptureMethodTest, PaddedRowsReachTheEncoderAsWholeFrames) {
  LogCapture log;
  WindowCaptureMethod backend(app_, /*exclude_window_titlebar=*/false, /*record_audio=*/false);
  ASSERT_TRUE(backend.start(segments()));
  EXPECT_EQ(backend.check(), CaptureStatus::kRunning);
  EXPECT_TRUE(log.contains("INFO window capture: targeting window id=4194311 bounds=64x36 at (20, 40)"));
  EXPECT_TRUE(log.contains("INFO window capture started (audio=false)"));
  EXPECT_EQ(capture_->window_id, kWindowId);
  EXPECT_EQ(capture_->configuration.width, kWidth);
  EXPECT_EQ(capture_->configuration.height, kHeight);
  EXPECT_EQ(capture_->configuration.minimum_frame_interval.count(), 1'000'000'000 / 60);
  EXPECT_FALSE(capture_->configuration.captures_audio);

  // Without audio: one input, no FIFO, no audio output.
  ASSERT_TRUE(encoder_started());
  const auto args = encoder_args();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-c:a"), 0);
  EXPECT_FALSE(fs::exists(segments() / "audio.fifo"));
  ASSERT_EQ(capture_->last->outputs.size(), 1u);

  // 64 bytes of padding per row; the encoder gets the pictures only.
  std::vector<uint8_t> expected;
  for (uint8_t seed = 0; seed < 3; ++seed) {
    FakeImage image(kWidth, kHeight, 64, seed);
    capture_->last->deliver({.image = &image}, StreamOutputType::kScreen);
    auto picture = image.picture(kWidth);
    expected.insert(expected.end(), picture.begin(), picture.end());
  }
  // Unpadded rows take the bulk copy.
  FakeImage tight(kWidth, kHeight, 0, 9);
  capture_->last->deliver({.image = &tight}, StreamOutputType::kScreen);
  auto picture = tight.picture(kWidth);
  expected.insert(expected.end(), picture.begin(), picture.end());
  ASSERT_TRUE(testing::wait_until([&] { return frames_size() >= expected.size(); }));
  EXPECT_EQ(frames_size(), 4u * kWidth * kHeight * 4);
  const std::string written = testing::read_file(dir_.path() / "frames.raw");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         reinterpret_cast<const uint8_t*>(written.data())));

  backend.stop();
  EXPECT_EQ(backend.check(), CaptureStatus::kIdle);
  for (const char* line :
       {"INFO window capture stop: tearing down session", "INFO window capture stop: stream.stop_capture took ",
        "INFO window capture stop: ffmpeg kill+wait took ", "INFO window capture stop: writer join took ",
        "INFO window capture stopped (full teardown "})
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_FALSE(log.contains("audio writer join"));
}

TEST_F(WindowCaptureMethodTest, UndersizedAndShortRowFramesAreDropped) {
  WindowCaptureMethod backend(app_, false, false);
  ASSERT_TRUE(backend.start(segments()));
  LogCapture log;
  FakeImage small(kWidth, kHeight - 1, 0, 1);  // one row missing, no padding
  capture_->last->deliver({.image = &small}, StreamOutputType::kScreen);
  FakeImage padded_small(kWidth, kHeight - 1, 8, 1);
  capture_->last->deliver({.image = &padded_small}, StreamOutputType::kScreen);
  EXPECT_TRUE(log.contains("DEBUG window capture frame slice undersized (8960 < 9216); dropping frame"));
  EXPECT_TRUE(log.contains("DEBUG window capture row 35 unavailable; dropping frame"));
  // An audio sample or a sample without an image is ignored.
  capture_->last->deliver({}, StreamOutputType::kScreen);
  backend.stop();
  EXPECT_EQ(frames_size(), 0u);
}

TEST_F(WindowCaptureMethodTest, AudioGoesThroughAFreshFifo) {
  // A stale regular file where the FIFO belongs is replaced.
  testing::write_file(segments() / "audio.fifo", "stale");
  LogCapture log;
  WindowCaptureMethod backend(app_, false, true);
  ASSERT_TRUE(backend.start(segments()));
  struct stat st {};
  ASSERT_EQ(::stat((segments() / "audio.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_TRUE(encoder_started());
  const auto args = encoder_args();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 2);
  EXPECT_NE(std::find(args.begin(), args.end(), (segments() / "audio.fifo").string()), args.end());
  EXPECT_TRUE(capture_->configuration.captures_audio);
  EXPECT_EQ(capture_->configuration.sample_rate, 48000u);
  EXPECT_EQ(capture_->configuration.channel_count, 2u);
  EXPECT_EQ(capture_->last->outputs.size(), 2u);

  // Blocks arrive at the FIFO in order, interleaved.
  std::vector<float> left(256), right(256);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<float>(i);
    right[i] = -static_cast<float>(i);
  }
  const AudioBuffers planar = {
      {1, {reinterpret_cast<const uint8_t*>(left.data()), left.size() * 4}},
      {1, {reinterpret_cast<const uint8_t*>(right.data()), right.size() * 4}}};
  capture_->last->deliver({.audio = &planar}, StreamOutputType::kAudio);
  int fd = ::open((segments() / "audio.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::vector<float> got(512);
  size_t have = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(got.data()) + have, got.size() * 4 - have);
    if (n > 0) have += static_cast<size_t>(n);
    return have == got.size() * 4;
  }));
  ::close(fd);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[2], 1.0f);
  EXPECT_EQ(got[3], -1.0f);
  EXPECT_EQ(got[511], -255.0f);

  backend.stop();
  EXPECT_TRUE(log.contains("INFO window capture started (audio=true)"));
  EXPECT_TRUE(log.contains("INFO window capture stop: audio writer join took "));
  EXPECT_FALSE(log.contains("did not exit within"));
  EXPECT_FALSE(fs::exists(segments() / "audio.fifo"));
}

TEST_F(WindowCaptureMethodTest, FullFifoNeverHoldsUpStop) {
  // Nobody reads the FIFO: after 64 KiB it is full, yet stop ends the audio
  // writer at once instead of leaving it blocked for good.
  WindowCaptureMethod backend(app_, false, true);
  ASSERT_TRUE(backend.start(segments()));
  std::vector<uint8_t> block(16384, 0);
  const AudioBuffers interleaved = {{2, block}};
  for (int i = 0; i < 40; ++i) {
    capture_->last->deliver({.audio = &interleaved}, StreamOutputType::kAudio);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  LogCapture log;
  backend.stop();
  EXPECT_TRUE(log.contains("INFO window capture stop: audio writer join took "));
  EXPECT_FALSE(log.contains("did not exit within"));
}

TEST_F(WindowCaptureMethodTest, StartFailuresLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(FakeCapture&)> arrange;
    bool has_game = true;
    bool has_encoder = true;
    std::string expected;  // the whole chain
  };
  const Case cases[] = {
      {"no window", nullptr, false, true, "window capture requires a Roblox window; none found"},
      {"no content", [](FakeCapture& c) { c.content_error = "display gone"; }, true, true,
       "listing windows failed (is the X display reachable?): display gone"},
      {"not shared", [](FakeCapture& c) { c.window_shared = false; }, true, true,
       "Roblox window id 4194311 not visible to window capture"},
      {"stream refuses", [](FakeCapture& c) { c.start_error = "window unmapped"; }, true, true,
       "SCStream::start_capture failed: window unmapped"},
      {"no encoder", nullptr, true, false,
       "ffmpeg not found. Install it with `sudo apt install ffmpeg` (or your distribution's "
       "ffmpeg package) and relaunch."},
  };
  for (const Case& c : cases) {
    auto capture = std::make_shared<FakeCapture>();
    if (c.arrange) c.arrange(*capture);
    platform::ScopedFake<platform::WindowCapture> fake(app_.desktop.window_capture, capture);
    platform::ScopedFake<platform::WindowList> windows(app_.desktop.window_list,
                                                       std::make_shared<FakeWindows>(c.has_game));
    if (!c.has_encoder) app_.encoder.reset({.fixed_dirs = {dir_.path() / "none"}});
    WindowCaptureMethod backend(app_, false, true);
    auto started = backend.start(segments());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().chain(), c.expected) << c.name;
    EXPECT_EQ(backend.check(), CaptureStatus::kIdle) << c.name;
    // The encoder launched before a refused stream does not outlive start.
    EXPECT_TRUE(testing::wait_until([] { return testing::child_pids().empty(); })) << c.name;
    app_.encoder.reset({.fixed_dirs = {dir_.path() / "bin"}});
  }
}

TEST_F(WindowCaptureMethodTest, SecondStartTouchesNothingAndStopWithoutSessionReturns) {
  WindowCaptureMethod backend(app_, false, false);
  LogCapture log;
  backend.stop();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO window capture stop: no session to tear down"});
  ASSERT_TRUE(backend.start(segments()));
  ASSERT_TRUE(backend.start(segments()));
  EXPECT_EQ(capture_->streams_made, 1);
  EXPECT_EQ(log.matching("window capture started").size(), 1u);
  backend.stop();
}

TEST_F(WindowCaptureMethodTest, EncoderKilledFromOutsideFailsOnceLoudly) {
  WindowCaptureMethod backend(app_, false, false);
  ASSERT_TRUE(backend.start(segments()));
  ASSERT_TRUE(encoder_started());
  const auto encoders = testing::child_pids();
  ASSERT_EQ(encoders.size(), 1u);
  LogCapture log;
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return backend.check() == CaptureStatus::kFailed; }));
  EXPECT_EQ(backend.check(), CaptureStatus::kFailed);
  EXPECT_EQ(backend.check(), CaptureStatus::kFailed);
  EXPECT_EQ(log.matching("WARN window capture: the encoder exited unexpectedly: signal: 9 (SIGKILL)").size(),
            1u);
  // The writer notices on its next frame.
  FakeImage image(kWidth, kHeight, 0, 1);
  capture_->last->deliver({.image = &image}, StreamOutputType::kScreen);
  EXPECT_TRUE(testing::wait_until(
      [&] { return log.contains("WARN frame writer: stdin write failed unexpectedly: "); }));
  backend.stop();
  EXPECT_EQ(backend.check(), CaptureStatus::kIdle);
}

TEST_F(WindowCaptureMethodTest, StreamEndingByItselfFailsTheCapture) {
  WindowCaptureMethod backend(app_, false, false);
  ASSERT_TRUE(backend.start(segments()));
  LogCapture log;
  capture_->last->stopped(Error("window 0x400007 resized from 64x36 to 80x40"));
  EXPECT_EQ(backend.check(), CaptureStatus::kFailed);
  EXPECT_EQ(backend.check(), CaptureStatus::kFailed);
  EXPECT_EQ(log.matching("WARN window capture stream stopped: window 0x400007 resized").size(), 1u);
  backend.stop();
  EXPECT_EQ(backend.check(), CaptureStatus::kIdle);
  ASSERT_TRUE(backend.start(segments()));
  EXPECT_EQ(backend.check(), CaptureStatus::kRunning);
}

// exit() while a capture runs (Qt calls it when the X server goes away): the
// capture is stopped before exit-time destruction, and the process ends with
// the status it was given.
TEST_F(WindowCaptureMethodTest, ExitStopsARunningCaptureFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_mt("exit-test"));
        // Alive at exit, as the program's back end is.
        auto* sck = new WindowCaptureMethod(app_, false, false);
        if (!sck->start(segments()) || !encoder_started()) std::_Exit(3);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "window capture stopped");
}

// A frame that cannot get memory is dropped on the stream's thread and the
// stream is told to end; nothing escapes into the stream's thread.
TEST(WindowFeedHandlers, FrameMemoryRunningOutDropsTheFrameAndEndsTheStream) {
  auto [tx, rx] = make_channel<window_feed::PooledBuffer>(window_feed::kFrameChannelCapacity);
  // No pooled buffers, and a frame larger than any address space.
  auto pool = window_feed::BufferPool::make(0, 0, false);
  std::vector<std::string> faults;
  window_feed::FrameHandler handler(std::move(tx), pool, 1u << 24, 1u << 22,
                                    [&](const std::string& why) { faults.push_back(why); });
  FakeImage image(4, 2, 0, 3);
  EXPECT_NO_THROW(handler.on_sample({.image = &image}, StreamOutputType::kScreen));
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(faults, std::vector<std::string>{"no memory for a 16777216x4194304 frame"});
}

TEST(WindowFeedHandlers, NinthWaitingFrameIsDroppedAndItsBufferReturns) {
  auto [tx, rx] = make_channel<window_feed::PooledBuffer>(window_feed::kFrameChannelCapacity);
  auto pool = window_feed::BufferPool::make(window_feed::kFramePoolBuffers, 4 * 2 * 4, true);
  window_feed::FrameHandler handler(std::move(tx), pool, 4, 2);
  LogCapture log;
  FakeImage image(4, 2, 0, 3);
  for (int i = 0; i < 8; ++i) handler.on_sample({.image = &image}, StreamOutputType::kScreen);
  EXPECT_EQ(pool->available(), 0u);
  EXPECT_FALSE(log.contains("channel full"));
  handler.on_sample({.image = &image}, StreamOutputType::kScreen);
  EXPECT_EQ(log.matching("DEBUG window capture frame channel full — dropping frame").size(), 1u);
  EXPECT_EQ(pool->available(), 1u);
  // Written frames go back too; a full pool frees the extra buffer.
  for (int i = 0; i < 8; ++i) {
    auto frame = rx.try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes.size(), 32u);
  }
  EXPECT_EQ(pool->available(), window_feed::kFramePoolBuffers);
}

// Frames spliced into a pipe must not be overwritten before the reader has
// them: with a small pool, a frame given back too early would be refilled
// with a later frame while its pages are still in the pipe; the writer here
// also ends (and frees the frames it held) long before the reader has read
// everything. A small frame, which is written; spliced frames of odd sizes,
// so that pages are shared; and a plain file, which refuses splicing.
TEST(WindowFeedFramePipe, EveryFrameArrivesIntactWhileBuffersAreReused) {
  struct Case {
    size_t frame_bytes;
    bool to_file;
  };
  for (const Case c :
       {Case{65'537, false}, Case{1'048'577, false}, Case{1'300'007, false}, Case{1'100'003, true},
        Case{2'100'003, false}}) {  // the last on huge-page boundaries
    SCOPED_TRACE(::testing::Message() << c.frame_bytes << (c.to_file ? " to a file" : ""));
    constexpr size_t kFrames = 24;
    auto pattern = [](size_t frame, size_t at) {
      return static_cast<uint8_t>(frame * 131 + at * 7 + at / 4096);
    };
    TempDir dir;
    int fds[2];
    if (c.to_file) {
      fds[1] = ::open((dir.path() / "frames").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      fds[0] = ::open((dir.path() / "frames").c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    auto pool = window_feed::BufferPool::make(2, c.frame_bytes, true);
    size_t reused = 0;  // takes that got a pooled buffer back, not a new one
    std::thread writer([&] {
      window_feed::FramePipe pipe(fds[1]);
      for (size_t i = 0; i < kFrames; ++i) {
        window_feed::PooledBuffer frame = pool->take();
        reused += i >= 2 && frame.bytes.size() == c.frame_bytes;
        frame.bytes.resize(c.frame_bytes);
        for (size_t at = 0; at < c.frame_bytes; ++at) frame.bytes[at] = pattern(i, at);
        ASSERT_TRUE(pipe.write(std::move(frame)));
      }
    });
    if (c.to_file) writer.join();
    std::vector<uint8_t> got;
    std::vector<uint8_t> chunk(4096);
    while (got.size() < kFrames * c.frame_bytes) {
      const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
      ASSERT_GT(n, 0);
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
      // A slow reader, so that the writer waits with frames in the pipe.
      if (got.size() % (16 * 4096) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (!c.to_file) writer.join();
    size_t wrong = 0;
    for (size_t i = 0; i < kFrames; ++i)
      for (size_t at = 0; at < c.frame_bytes; ++at)
        wrong += got[i * c.frame_bytes + at] != pattern(i, at);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(reused, 0u);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(WindowFeedFrameMemory, MappedOnHugePageBoundariesAndWritableToTheEnd) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  for (const size_t bytes : {window_feed::kDirectMapBytes, size_t{3'686'400}, size_t{4} << 20}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<uint8_t*>(window_feed::map_frame_bytes(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
    std::memset(p, 0xab, bytes);
    EXPECT_EQ(p[bytes - 1], 0xab);
    window_feed::unmap_frame_bytes(p, bytes);
  }
}

TEST(WindowFeedHandlers, PlanarStereoBecomesOneInterleavedBlock) {
  auto [tx, rx] = make_channel<window_feed::PooledBuffer>(window_feed::kAudioChannelCapacity);
  auto pool = window_feed::BufferPool::make(window_feed::kAudioPoolBuffers,
                                            window_feed::kAudioBufferBytes, false);
  window_feed::AudioHandler handler(std::move(tx), pool);
  LogCapture log;
  std::vector<uint32_t> left(1024), right(1024);
  for (uint32_t i = 0; i < 1024; ++i) {
    left[i] = 0x10000000 + i;
    right[i] = 0x20000000 + i;
  }
  const AudioBuffers planar = {{1, {reinterpret_cast<const uint8_t*>(left.data()), 4096}},
                                  {1, {reinterpret_cast<const uint8_t*>(right.data()), 4096}}};
  handler.on_sample({.audio = &planar}, StreamOutputType::kAudio);
  auto block = rx.try_recv();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->bytes.size(), 8192u);
  std::vector<uint32_t> samples(2048);
  std::memcpy(samples.data(), block->bytes.data(), 8192);
  for (uint32_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(samples[2 * i], left[i]);
    ASSERT_EQ(samples[2 * i + 1], right[i]);
  }
  EXPECT_EQ(
      log.matching("INFO window capture audio first buffer: num_buffers=2 channels[0]=1 bytes[0]=4096").size(),
      1u);

  // Interleaved audio passes as it is; an empty list or buffer sends nothing.
  const AudioBuffers interleaved = {{2, {reinterpret_cast<const uint8_t*>(left.data()), 64}}};
  handler.on_sample({.audio = &interleaved}, StreamOutputType::kAudio);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes.size(), 64u);
  const AudioBuffers empty_data = {{2, {}}};
  handler.on_sample({.audio = &empty_data}, StreamOutputType::kAudio);
  const AudioBuffers none;
  handler.on_sample({.audio = &none}, StreamOutputType::kAudio);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(log.matching("window capture audio first buffer").size(), 1u);
}

// 10 ms of stereo float sound whose 32-bit words all carry the block's number
// (never zero, which is silence).
AudioBuffers numbered_block(uint32_t number, std::vector<uint32_t>& words) {
  words.assign(window_feed::kSampleRate / 100 * window_feed::kChannelCount, number + 1);
  return {{window_feed::kChannelCount,
           {reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4}}};
}

size_t bytes_waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// An encoder that stops reading its audio FIFO: the sound stream's thread
// never waits, nothing is lost while the channel and the FIFO have room, and
// sound lost past that becomes silence of the same length in its place.
TEST(WindowFeedAudio, AnEncoderThatStopsReadingLosesNoSoundUntilTheRingIsFull) {
  TempDir dir;
  const fs::path fifo = dir.path() / "audio.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The encoder's end, opened and then not read.
  const int encoder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(encoder, 0);
  auto [tx, rx] = make_channel<window_feed::PooledBuffer>(window_feed::kAudioChannelCapacity);
  auto pool = window_feed::BufferPool::make(window_feed::kAudioPoolBuffers,
                                            window_feed::kAudioBufferBytes, false);
  auto loss = std::make_shared<window_feed::AudioLoss>();
  LogCapture log;
  // Stopped and joined however the test ends.
  std::jthread writer(window_feed::audio_writer, fifo, std::move(rx), loss);
  window_feed::AudioHandler handler(std::move(tx), pool, loss);
  constexpr size_t kBlockBytes = window_feed::kSampleRate / 100 * window_feed::kChannelCount * 4;
  std::vector<uint32_t> words;
  uint32_t sent = 0;
  auto send = [&](size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      const AudioBuffers block = numbered_block(sent++, words);
      handler.on_sample({.audio = &block}, StreamOutputType::kAudio);
    }
  };

  // A full channel's worth at once, then as much again once the writer has
  // moved the first into the FIFO: four seconds the encoder did not read.
  send(window_feed::kAudioChannelCapacity);
  ASSERT_TRUE(testing::wait_until(
      [&] { return bytes_waiting(encoder) == window_feed::kAudioChannelCapacity * kBlockBytes; }));
  const size_t pipe_bytes = static_cast<size_t>(::fcntl(encoder, F_GETPIPE_SZ));
  ASSERT_EQ(pipe_bytes, static_cast<size_t>(window_feed::kAudioPipeBytes));
  send(window_feed::kAudioChannelCapacity);
  // However far the writer got meanwhile, the channel had room for them all.
  EXPECT_EQ(loss->bytes.load(), 0u);
  const uint32_t kept_whole = sent;

  // Past the channel and the FIFO (a megabyte holds at most 273 blocks): the
  // rest is lost, and counted.
  send(window_feed::kAudioChannelCapacity);
  const uint64_t lost = loss->bytes.load();
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(lost % kBlockBytes, 0u);
  EXPECT_EQ(log.matching("WARN window capture audio: the encoder stopped reading").size(), 1u);

  // The encoder reads again; the next block carries the silence owed.
  std::vector<uint32_t> got;
  std::vector<uint32_t> chunk(size_t{1} << 18);
  auto read_until = [&](size_t bytes) {
    return testing::wait_until(
        [&] {
          const ssize_t n = ::read(encoder, chunk.data(), chunk.size() * 4);
          if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n / 4);
          return got.size() * 4 >= bytes;
        },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(read_until(size_t{sent} * kBlockBytes - lost));
  send(1);
  const size_t expected_bytes = size_t{sent} * kBlockBytes;
  ASSERT_TRUE(read_until(expected_bytes));
  EXPECT_EQ(got.size() * 4, expected_bytes) << "the sound keeps its length";
  writer.request_stop();
  writer.join();
  ::close(encoder);

  // Block numbers in order; every block up to the full ring whole; silence
  // exactly as long as the sound lost.
  const size_t words_per_block = kBlockBytes / 4;
  uint64_t silent_words = 0;
  uint32_t last = 0;
  std::vector<uint32_t> whole;
  for (size_t at = 0; at < got.size(); at += words_per_block) {
    const uint32_t number = got[at];
    for (size_t i = at; i < at + words_per_block && i < got.size(); ++i)
      ASSERT_EQ(got[i], number) << "a block split at word " << i;
    if (number == 0) {
      silent_words += words_per_block;
      continue;
    }
    ASSERT_GT(number, last);
    last = number;
    whole.push_back(number);
  }
  ASSERT_GE(whole.size(), kept_whole);
  for (uint32_t i = 0; i < kept_whole; ++i) ASSERT_EQ(whole[i], i + 1);
  EXPECT_EQ(silent_words * 4, lost);
  EXPECT_EQ(whole.back(), sent) << "the block after the loss arrives";
  EXPECT_EQ(log.matching(fmt::format("INFO audio writer: exiting (dropped_ms={} on overflow)",
                                     lost / (kBlockBytes / 10)))
                .size(),
            1u);
}

}  // namespace
}  // namespace zentrel::capture
