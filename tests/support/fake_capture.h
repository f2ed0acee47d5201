// A capture back end for tests of what drives back ends: it starts or
// refuses as told and writes nothing, so no display or encoder is needed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/capture_method.h"
#include "config/config.h"

namespace zentrel::testing {

class FakeCapture : public CaptureMethod {
 public:
  // `refusal`: the error every start gives; none: starts succeed.
  FakeCapture(std::string options_text, std::optional<std::string> refusal)
      : options_text_(std::move(options_text)), refusal_(std::move(refusal)) {}

  std::string_view name() const override { return "fake"; }
  Result<void> start(const std::filesystem::path&) override {
    if (refusal_) return fail(*refusal_);
    running_ = true;
    format_ = StreamFormat{.method = "fake", .width = 64, .height = 36, .fps = 30};
    return {};
  }
  void stop() override { running_ = false; }
  CaptureStatus check() override {
    return running_ ? CaptureStatus::kRunning : CaptureStatus::kIdle;
  }
  std::optional<StreamFormat> format() const override { return format_; }
  std::string options_text() const override { return options_text_; }

  // A maker of fake back ends for Recorder::create_in.
  static capture::Factory factory(std::optional<std::string> refusal = std::nullopt) {
    return [refusal](const Config& config) -> std::unique_ptr<CaptureMethod> {
      return std::make_unique<FakeCapture>(capture::options_text(config), refusal);
    };
  }

 private:
  const std::string options_text_;
  const std::optional<std::string> refusal_;
  bool running_ = false;
  std::optional<StreamFormat> format_;
};

}  // namespace zentrel::testing
