#include "context/encoder_state.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zentrel {

namespace {

EncoderVerdict software_after_failure(EncoderVerdict verdict, const std::string& why) {
  verdict.setup = EncoderSetup{};
  verdict.why = fmt::format("the GPU encoder failed while recording ({})", why);
  verdict.no_gpu = false;
  verdict.fell_back = true;
  return verdict;
}

}  // namespace

std::string encoder_log_text(const EncoderVerdict& verdict) {
  switch (verdict.setup.encoder) {
    case VideoEncoder::kVaapi:
      return fmt::format("encoder: VA-API on {}", verdict.setup.device.string());
    case VideoEncoder::kNvenc:
      return "encoder: NVENC";
    case VideoEncoder::kLibx264:
      break;
  }
  return fmt::format("encoder: software (libx264): {}", verdict.why);
}

std::string encoder_settings_text(const EncoderVerdict& verdict) {
  switch (verdict.setup.encoder) {
    case VideoEncoder::kVaapi:
      return fmt::format("Hardware (VA-API, {})", verdict.setup.device.string());
    case VideoEncoder::kNvenc:
      return "Hardware (NVENC)";
    case VideoEncoder::kLibx264:
      break;
  }
  if (verdict.fell_back) return "Software: the GPU encoder failed while recording";
  if (verdict.no_gpu) return "Software: no usable GPU encoder";
  return "Software: chosen in Settings";
}

EncoderVerdict EncoderState::settle(EncoderPreference preference, const Probe& probe) const {
  {
    MutexLock lock(mu_);
    settled_.wait(mu_, [&] {
      mu_.assert_held();
      return !probing_;
    });
    if (verdict_ && verdict_->preference == preference) return *verdict_;
    probing_ = true;
  }
  EncoderVerdict verdict = probe(preference);
  verdict.preference = preference;
  MutexLock lock(mu_);
  if (fallback_why_ && verdict.setup.hardware())
    verdict = software_after_failure(std::move(verdict), *fallback_why_);
  spdlog::info("{}", encoder_log_text(verdict));
  verdict_ = verdict;
  probing_ = false;
  settled_.notify_all();
  return verdict;
}

std::optional<EncoderVerdict> EncoderState::known() const {
  MutexLock lock(mu_);
  return verdict_;
}

bool EncoderState::hardware_failed(const std::string& why) const {
  Reporter reporter;
  {
    MutexLock lock(mu_);
    if (fallback_why_) return false;
    spdlog::warn("encoder: the GPU encoder ended early ({}), {} of {}", why, failures_ + 1,
                 kHardwareFailuresBeforeFallback);
    if (++failures_ < kHardwareFailuresBeforeFallback) return false;
    fallback_why_ = why;
    if (verdict_ && verdict_->setup.hardware()) {
      verdict_ = software_after_failure(std::move(*verdict_), why);
      spdlog::warn("{}", encoder_log_text(*verdict_));
    }
    reporter = reporter_;
  }
  if (reporter) reporter(why);
  return true;
}

void EncoderState::set_reporter(Reporter reporter) const {
  MutexLock lock(mu_);
  reporter_ = std::move(reporter);
}

}  // namespace zentrel
