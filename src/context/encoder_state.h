// Which H.264 encoder this run records with, and why: settled once per
// preference by a probe (run by whoever needs the answer first, off the main
// thread; later callers wait for it), read without waiting by the Settings
// window, and switched to the processor's for the rest of the run when the
// graphics card's encoder keeps failing while it records. That switch is
// told once through the installed reporter. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/video_settings.h"

namespace zentrel {

// What a probe found for a preference.
struct EncoderVerdict {
  EncoderPreference preference = EncoderPreference::kAuto;
  EncoderSetup setup;
  // Why the processor's encoder runs ("no usable GPU encoder (…)",
  // "chosen in Settings", "the GPU encoder failed while recording (…)");
  // empty for a hardware encoder.
  std::string why;
  // Whether no graphics card's encoder answered (as opposed to one not asked
  // for, or one that failed later).
  bool no_gpu = false;
  // The hardware encoder failed while recording: software for the rest of the run.
  bool fell_back = false;

  bool operator==(const EncoderVerdict&) const = default;
};

// The log line: "encoder: VA-API on /dev/dri/renderD128", "encoder: NVENC",
// "encoder: software (libx264): {why}".
std::string encoder_log_text(const EncoderVerdict& verdict);
// The Settings text: "Hardware (VA-API, /dev/dri/renderD128)", "Hardware
// (NVENC)", "Software: no usable GPU encoder", "Software: chosen in
// Settings", "Software: the GPU encoder failed while recording".
std::string encoder_settings_text(const EncoderVerdict& verdict);

// How many times a hardware encoder may end early before the processor's
// takes over.
inline constexpr uint32_t kHardwareFailuresBeforeFallback = 2;

class EncoderState {
 public:
  using Probe = std::function<EncoderVerdict(EncoderPreference)>;
  using Reporter = std::function<void(const std::string& why)>;

  EncoderState() = default;
  EncoderState(const EncoderState&) = delete;
  EncoderState& operator=(const EncoderState&) = delete;

  // The verdict for `preference`: the one known (and, after a fallback, the
  // software one), else `probe(preference)` run on this thread while other
  // callers wait, its verdict logged and kept. Blocks while a probe runs.
  EncoderVerdict settle(EncoderPreference preference, const Probe& probe) const EXCLUDES(mu_);
  // The latest verdict, without waiting; none while the first probe runs.
  std::optional<EncoderVerdict> known() const EXCLUDES(mu_);
  // A hardware encoder ended early (`why`: how). After
  // kHardwareFailuresBeforeFallback such ends, every later settle answers
  // libx264 and the reporter is told once. True when this call switched.
  bool hardware_failed(const std::string& why) const EXCLUDES(mu_);
  // Who is told of the switch (set once at start-up).
  void set_reporter(Reporter reporter) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar settled_;
  mutable std::optional<EncoderVerdict> verdict_ GUARDED_BY(mu_);
  mutable bool probing_ GUARDED_BY(mu_) = false;
  mutable uint32_t failures_ GUARDED_BY(mu_) = 0;
  mutable std::optional<std::string> fallback_why_ GUARDED_BY(mu_);
  mutable Reporter reporter_ GUARDED_BY(mu_);
};

}  // namespace zentrel
