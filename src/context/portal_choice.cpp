#include "context/portal_choice.h"

#include <atomic>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/threads.h"

namespace zentrel {

struct PortalChoice::State {
  Mutex mu;
  CondVar answered;
  // Set after a cancel, a refusal or no portal: no asking until choose_again().
  std::optional<std::string> declined GUARDED_BY(mu);
  bool ask_again GUARDED_BY(mu) = false;
  bool asking GUARDED_BY(mu) = false;  // a portal thread is at work
  std::optional<platform::PortalStream> ready GUARDED_BY(mu);
  std::optional<Error> failed GUARDED_BY(mu);  // the last attempt's, given out once
  bool told_monitor_only GUARDED_BY(mu) = false;
  PortalReporter reporter GUARDED_BY(mu);
  // Counts choose_again() calls; read without the lock by changed().
  std::atomic<uint64_t> choice{1};
};

namespace {

using State = PortalChoice::State;

// The portal thread: asks, stores the answer, tells the user what matters.
void ask_portal(const std::shared_ptr<State>& state, platform::StreamConfiguration configuration,
                platform::ScreenCastOptions options, std::shared_ptr<platform::SystemAudio> sound) {
  auto opened = platform::open_portal_stream(configuration, options, std::move(sound));
  std::optional<std::pair<PortalNews, std::string>> news;
  PortalReporter reporter;
  {
    MutexLock lock(state->mu);
    state->asking = false;
    reporter = state->reporter;
    if (opened) {
      const bool monitor_only = !(opened->available_types & platform::kSourceWindow);
      if (monitor_only && !opened->restored && !state->told_monitor_only) {
        state->told_monitor_only = true;
        news.emplace(PortalNews::kMonitorOnly, "");
      }
      state->ready = std::move(*opened);
    } else {
      const auto& failure = opened.error();
      switch (failure.refusal) {
        case platform::ScreenCastRefusal::kNoPortal:
          state->declined = failure.error.message();
          news.emplace(PortalNews::kNoPortal, failure.error.message());
          break;
        case platform::ScreenCastRefusal::kCancelled:
        case platform::ScreenCastRefusal::kTokenRefused:
          state->declined = failure.error.message();
          news.emplace(PortalNews::kDeclined, failure.error.message());
          break;
        case platform::ScreenCastRefusal::kFailed:
          break;
      }
      state->failed = Error(failure.error).context("screen cast through the desktop portal");
    }
    state->answered.notify_all();
  }
  if (news && reporter) reporter(news->first, news->second);
}

PortalChoice::Taken take_ready(State& state) REQUIRES(state.mu) {
  platform::PortalStream opened = std::move(*state.ready);
  state.ready.reset();
  spdlog::info("SCK: recording the portal's {} ({}x{}{})",
               platform::source_type_name(opened.source_type), opened.width, opened.height,
               opened.restored ? ", kept choice" : "");
  return PortalChoice::Taken{.opened = std::move(opened), .choice = state.choice.load()};
}

}  // namespace

PortalChoice::PortalChoice() : state_(std::make_shared<State>()) {}

void PortalChoice::set_reporter(PortalReporter reporter) const {
  MutexLock lock(state_->mu);
  state_->reporter = std::move(reporter);
}

Result<PortalChoice::Taken> PortalChoice::take(const platform::StreamConfiguration& configuration,
                                               std::shared_ptr<platform::SystemAudio> sound) const {
  State& state = *state_;
  MutexLock lock(state.mu);
  if (state.declined) return fail(*state.declined);
  if (state.ready) return take_ready(state);
  if (!state.asking) {
    state.asking = true;
    state.failed.reset();
    platform::ScreenCastOptions options{.ask_again = std::exchange(state.ask_again, false)};
    spawn_detached([state = state_, configuration, options, sound = std::move(sound)] {
      ask_portal(state, configuration, options, sound);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
  while (state.asking && state.answered.wait_until(state.mu, deadline)) {
  }
  if (state.ready) return take_ready(state);
  if (state.failed) {
    Error error = std::move(*state.failed);
    state.failed.reset();
    return fail(std::move(error));
  }
  return fail("waiting for the desktop portal: choose what to record in its dialog");
}

void PortalChoice::choose_again() const {
  MutexLock lock(state_->mu);
  state_->declined.reset();
  state_->ready.reset();
  state_->ask_again = true;
  state_->choice.fetch_add(1);
}

bool PortalChoice::changed(uint64_t choice) const {
  return choice != 0 && choice != state_->choice.load();
}

}  // namespace zentrel
