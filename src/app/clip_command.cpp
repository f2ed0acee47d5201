#include "app/clip_command.h"

#include <cstdio>
#include <utility>

#include <spdlog/spdlog.h>

#include "config/config.h"
#include "handoff/clip_feedback.h"
#include "platform/clip_bus.h"
#include "platform/main_thread.h"

namespace zentrel::clip_command {

Result<void> accept(uint32_t seconds, const SegmentRing& ring, Sender<Action>& actions,
                    uint64_t request_id) {
  if (seconds == 0) return fail("a clip needs at least one second");
  if (ring.snapshot(seconds).empty())
    return fail("nothing recorded yet — recording starts when the game window is found");
  if (actions.try_send(Action{Action::Clip{seconds, request_id}}))
    return fail("Zentrel is quitting");
  return {};
}

namespace {

// Looks for the outcome of request `request_id` every kOutcomePoll until it
// comes or `polls_left` run out.
void answer_when_told(App& app, uint64_t request_id, int polls_left,
                      std::shared_ptr<platform::SavedClipAnswer> answer) {
  if (const std::optional<ClipOutcome::Told> told = app.clip_outcome.told_for(request_id)) {
    if (told->kind == ClipOutcome::Kind::kSaved)
      (*answer)(told->detail);
    else
      (*answer)(fail(told->detail.empty() ? std::string("the clip could not be saved")
                                          : told->detail));
    return;
  }
  if (polls_left <= 0) {
    (*answer)(fail("no clip outcome within " +
                   std::to_string(kOutcomeWait.count() / 1000) + " s; see the log"));
    return;
  }
  platform::run_after(static_cast<int>(kOutcomePoll.count()),
                      [&app, request_id, polls_left, answer = std::move(answer)]() mutable {
                        answer_when_told(app, request_id, polls_left - 1, std::move(answer));
                      });
}

}  // namespace

void save(App& app, const SegmentRing& ring, Sender<Action>& actions, const std::string& length,
          platform::SavedClipAnswer answer) {
  const std::shared_ptr<const Config> config = app.config.cached();
  uint32_t seconds = 0;
  if (length == "short") {
    seconds = config->short_clip_seconds;
  } else if (length == "long") {
    seconds = config->long_clip_seconds;
  } else {
    answer(fail("unknown clip length \"" + length + "\": short or long"));
    return;
  }
  const uint64_t request_id = app.clip_outcome.new_request_id();
  if (auto accepted = accept(seconds, ring, actions, request_id); !accepted) {
    spdlog::info("clip command refused: {}", accepted.error().message());
    answer(fail(accepted.error()));
    return;
  }
  spdlog::info("clip command: clip {}s", seconds);
  answer_when_told(app, request_id, static_cast<int>(kOutcomeWait / kOutcomePoll),
                   std::make_shared<platform::SavedClipAnswer>(std::move(answer)));
}

void serve(App& app, std::shared_ptr<SegmentRing> ring, Sender<Action> actions) {
  auto shared_actions = std::make_shared<Sender<Action>>(std::move(actions));
  auto served = platform::serve_clip_requests(
      [ring, shared_actions](uint32_t seconds) {
        auto answer = accept(seconds, *ring, *shared_actions);
        if (answer)
          spdlog::info("clip command: clip {}s", seconds);
        else
          spdlog::info("clip command refused: {}", answer.error().message());
        return answer;
      },
      [&app, ring, shared_actions](const std::string& length, platform::SavedClipAnswer answer) {
        save(app, *ring, *shared_actions, length, std::move(answer));
      });
  if (!served) spdlog::warn("clip command unavailable: {}", served.error().chain());
}

int run(command_line::ClipLength length) {
  // Longer than the running copy's own wait, so its answer comes first.
  constexpr int kReplyTimeoutMs = static_cast<int>(kOutcomeWait.count()) + 5000;
  auto saved = platform::send_save_clip(
      length == command_line::ClipLength::kShort ? "short" : "long", kReplyTimeoutMs);
  if (!saved) {
    std::fprintf(stderr, "zentrel: clip not saved: %s\n", saved.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", saved->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zentrel::clip_command
