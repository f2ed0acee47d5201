// Fakes of the notification and opener facilities: they record what the
// system asked for and let a test answer the permission request and click.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/notification_bus.h"
#include "platform/opener.h"

namespace zentrel::testing {

class FakeNotifications : public platform::Notifications {
 public:
  void request_authorization(AuthorizationHandler done) override {
    MutexLock lock(mu_);
    pending_answer_ = std::move(done);
  }
  void set_click_handler(ClickHandler on_click) override {
    MutexLock lock(mu_);
    on_click_ = std::move(on_click);
  }
  // Records the banner and reports it posted, on the caller's thread.
  void post(const platform::BannerContent& banner, PostHandler done) override {
    {
      MutexLock lock(mu_);
      posted_.push_back(banner);
    }
    if (done) done({});
  }

  // Answers the request made through request_authorization; with
  // `will_ask_again` the request stays open for a later answer.
  void answer(bool granted, std::optional<std::string> error = std::nullopt,
              bool will_ask_again = false) {
    AuthorizationHandler done;
    {
      MutexLock lock(mu_);
      done = will_ask_again ? pending_answer_ : std::move(pending_answer_);
    }
    if (done) done(granted, error, will_ask_again);
  }
  void click(const std::string& identifier,
             const std::string& action = std::string(platform::kDefaultAction)) {
    ClickHandler on_click;
    {
      MutexLock lock(mu_);
      on_click = on_click_;
    }
    if (on_click) on_click(identifier, action);
  }
  std::vector<platform::BannerContent> posted() const {
    MutexLock lock(mu_);
    return posted_;
  }

 private:
  mutable Mutex mu_;
  AuthorizationHandler pending_answer_;
  ClickHandler on_click_;
  std::vector<platform::BannerContent> posted_;
};

class FakeOpener : public platform::Opener {
 public:
  Result<void> open(std::string_view target, ExitHandler on_exit) override {
    {
      MutexLock lock(mu_);
      opened_.emplace_back(target);
    }
    if (on_exit) on_exit(ExitStatus{.code = 0});
    return {};
  }
  void reveal(const std::filesystem::path& path, RevealHandler done) override {
    {
      MutexLock lock(mu_);
      revealed_.push_back(path);
    }
    if (done) done({});
  }
  std::vector<std::string> opened() const {
    MutexLock lock(mu_);
    return opened_;
  }
  std::vector<std::filesystem::path> revealed() const {
    MutexLock lock(mu_);
    return revealed_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
};

}  // namespace zentrel::testing
