// A private PulseAudio server with one null output ("zentrel_null"), for
// tests that record system sound. Its socket lives in the test's folder and
// PULSE_SERVER points there while the fixture lives, for this process and
// every child it starts. No cookie: the socket accepts anonymous clients.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel::testing {

// Plays a sine tone of `seconds` into the default output of the sound server
// PULSE_SERVER names (or the user's), in the background; the tone's file is
// made in `folder`.
inline Result<Subprocess> play_tone(const std::filesystem::path& folder, int seconds,
                                    int frequency_hz = 440) {
  const std::filesystem::path wav = folder / "tone.wav";
  auto made = run_and_capture(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=" + std::to_string(frequency_hz) + ":duration=" + std::to_string(seconds),
       wav.string()});
  if (!made || !made->status.success()) return fail("making the tone");
  return Subprocess::spawn({.argv = {"paplay", wav.string()}});
}

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& root) : dir_(root / "pulse") {
    std::filesystem::create_directories(dir_ / "home");
    ::chmod(dir_.c_str(), 0700);
    const std::string socket = (dir_ / "native").string();
    auto server = Subprocess::spawn(
        {.argv = {"env", "XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + (dir_ / "home").string(),
                  "pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                  "--disallow-exit", "--log-target=stderr", "--log-level=error",
                  "--load=module-null-sink sink_name=zentrel_null",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
         .stdout_mode = Stdio::kNull});
    if (!server) {
      ADD_FAILURE() << server.error().chain();
      return;
    }
    server_.emplace(std::move(*server));
    env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + socket);
    ready_ = wait_until([] {
      auto info = run_and_capture({"pactl", "info"});
      return info && info->status.success();
    });
    EXPECT_TRUE(ready_) << "the private sound server did not answer";
  }
  ~PrivatePulse() {
    env_.reset();
    if (server_) {
      (void)server_->kill(SIGTERM);
      (void)server_->wait();
    }
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const { return ready_; }

  // Plays a sine tone of `seconds` into the null output, in the background.
  Result<Subprocess> play_tone(int seconds, int frequency_hz = 440) const {
    return testing::play_tone(dir_, seconds, frequency_hz);
  }

 private:
  std::filesystem::path dir_;
  std::optional<Subprocess> server_;
  std::unique_ptr<ScopedEnv> env_;
  bool ready_ = false;
};

}  // namespace zentrel::testing
