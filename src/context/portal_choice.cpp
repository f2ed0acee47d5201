#include "context/portal_choice.h"

#include <atomic>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/threads.h"

namespace zentrel {

class ChoiceStream;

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
  GameProbe game GUARDED_BY(mu);  // the latest take()'s; cleared as the PortalChoice goes
  // The game processes whose recorded source closed: not asked for again.
  std::optional<std::vector<int64_t>> closed_for GUARDED_BY(mu);
  // The stream being recorded, while it lives; ended when a new choice comes.
  ChoiceStream* current GUARDED_BY(mu) = nullptr;
  // What the latest take() asked with, for asking again at once.
  platform::StreamConfiguration configuration GUARDED_BY(mu);
  std::shared_ptr<platform::SystemAudio> sound GUARDED_BY(mu);
  bool rechosen GUARDED_BY(mu) = false;  // choose_again() since the last stream taken
  // Counts the choices taken; read without the lock.
  std::atomic<uint64_t> choice{1};
};

using State = PortalChoice::State;

// The portal's stream as the recorder sees it: a source that closes is
// remembered with the game processes it was taken for, and the stream can
// be ended as closed when the user's new choice is there.
class ChoiceStream final : public platform::CaptureStream {
 public:
  ChoiceStream(std::shared_ptr<State> state, std::unique_ptr<platform::CaptureStream> inner,
               std::vector<int64_t> game_pids)
      : state_(std::move(state)), inner_(std::move(inner)), game_pids_(std::move(game_pids)) {}
  ~ChoiceStream() override {
    {
      MutexLock lock(state_->mu);
      if (state_->current == this) state_->current = nullptr;
    }
    inner_.reset();
  }

  void add_output(std::shared_ptr<platform::StreamOutput> output,
                  platform::StreamOutputType type) override {
    inner_->add_output(std::move(output), type);
  }
  void on_stopped(std::function<void(const Error&)> handler) override {
    inner_->on_stopped(std::move(handler));
  }
  void on_source_closed(std::function<void()> handler) override {
    {
      MutexLock lock(state_->mu);
      closed_ = std::move(handler);
    }
    inner_->on_source_closed([this] {
      std::function<void()> closed;
      {
        MutexLock lock(state_->mu);
        state_->closed_for = game_pids_;
        closed = closed_;
      }
      spdlog::info("screen cast: the recorded source closed; the portal is asked again when a "
                   "game starts again");
      if (closed) closed();
    });
  }
  Result<void> start_capture() override { return inner_->start_capture(); }
  Result<void> stop_capture() override { return inner_->stop_capture(); }

  // The user's new choice is there: this recording ends as if its source
  // had closed, and the recorder starts on the new one. Under the state's lock.
  void hand_over() {
    if (!handed_over_.exchange(true) && closed_) closed_();
  }

 private:
  const std::shared_ptr<State> state_;
  std::unique_ptr<platform::CaptureStream> inner_;
  const std::vector<int64_t> game_pids_;
  // The recorder's handler; set under the state's lock (a new choice may
  // hand over from the portal's thread meanwhile).
  std::function<void()> closed_;
  std::atomic<bool> handed_over_{false};
};

namespace {

// Whether a game runs now, as the latest take() said to ask.
bool game_runs(State& state) REQUIRES(state.mu) { return !state.game || state.game().running; }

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
      // A recording of the previous choice gives way to this one.
      if (state->current) state->current->hand_over();
    } else {
      const auto& failure = opened.error();
      switch (failure.refusal) {
        case platform::ScreenCastRefusal::kNoPortal:
          state->declined = failure.error.message();
          news.emplace(PortalNews::kNoPortal, failure.error.message());
          break;
        case platform::ScreenCastRefusal::kCancelled:
          if (state->current) {
            spdlog::info("screen cast: the dialog was cancelled; the current choice stays");
          } else if (!game_runs(*state)) {
            // Nothing was worth sharing: not a refusal of the next game.
            spdlog::info("screen cast: the dialog was cancelled while no game runs");
          } else {
            state->declined = failure.error.message();
            news.emplace(PortalNews::kDeclined, failure.error.message());
          }
          break;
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

PortalChoice::Taken take_ready(const std::shared_ptr<State>& state, std::vector<int64_t> game_pids)
    REQUIRES(state->mu) {
  platform::PortalStream opened = std::move(*state->ready);
  state->ready.reset();
  spdlog::info("portal capture: recording the portal's {} ({}x{}{})",
               platform::source_type_name(opened.source_type), opened.width, opened.height,
               opened.restored ? ", kept choice" : "");
  auto stream =
      std::make_unique<ChoiceStream>(state, std::move(opened.stream), std::move(game_pids));
  state->current = stream.get();
  opened.stream = std::move(stream);
  if (std::exchange(state->rechosen, false)) state->choice.fetch_add(1);
  return PortalChoice::Taken{.opened = std::move(opened), .choice = state->choice.load()};
}

void start_asking(const std::shared_ptr<State>& state) REQUIRES(state->mu) {
  state->asking = true;
  state->failed.reset();
  platform::ScreenCastOptions options{.ask_again = std::exchange(state->ask_again, false)};
  spawn_detached([state, configuration = state->configuration, options, sound = state->sound] {
    ask_portal(state, configuration, options, sound);
  });
}

}  // namespace

PortalChoice::PortalChoice() : state_(std::make_shared<State>()) {}

PortalChoice::~PortalChoice() {
  MutexLock lock(state_->mu);
  state_->game = nullptr;  // it reads the App this is part of
}

void PortalChoice::set_reporter(PortalReporter reporter) const {
  MutexLock lock(state_->mu);
  state_->reporter = std::move(reporter);
}

Result<PortalChoice::Taken> PortalChoice::take(const platform::StreamConfiguration& configuration,
                                               std::shared_ptr<platform::SystemAudio> sound,
                                               GameProbe game) const {
  GameNow now = game ? game() : GameNow{.running = true};
  MutexLock lock(state_->mu);
  state_->game = std::move(game);
  state_->configuration = configuration;
  state_->sound = std::move(sound);
  if (state_->ready) return take_ready(state_, std::move(now.pids));
  if (!now.running) return fail("no game runs: the desktop portal is asked when one does");
  if (state_->closed_for) {
    if (*state_->closed_for == now.pids)
      return fail("the recorded window closed: the desktop portal is asked when the game starts "
                  "again");
    state_->closed_for.reset();
  }
  if (state_->declined) return fail(*state_->declined);
  if (!state_->asking) start_asking(state_);
  const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
  while (state_->asking && state_->answered.wait_until(state_->mu, deadline)) {
  }
  if (state_->ready) return take_ready(state_, std::move(now.pids));
  if (state_->failed) {
    Error error = std::move(*state_->failed);
    state_->failed.reset();
    return fail(std::move(error));
  }
  return fail("waiting for the desktop portal: choose what to record in its dialog");
}

bool PortalChoice::answer_ready() const {
  MutexLock lock(state_->mu);
  return state_->ready.has_value();
}

void PortalChoice::choose_again() const {
  MutexLock lock(state_->mu);
  state_->declined.reset();
  state_->closed_for.reset();
  state_->ready.reset();
  state_->ask_again = true;
  state_->rechosen = true;
  // Asked now while a recording goes on; otherwise at the recorder's next start.
  if (state_->current && !state_->asking) start_asking(state_);
}

bool PortalChoice::changed(uint64_t choice) const {
  return choice != 0 && choice != state_->choice.load();
}

}  // namespace zentrel
