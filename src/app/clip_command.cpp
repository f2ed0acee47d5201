#include "app/clip_command.h"

#include <cstdio>
#include <utility>

#include <spdlog/spdlog.h>

#include "config/config.h"
#include "platform/clip_bus.h"

namespace zentrel::clip_command {

Result<void> accept(uint32_t seconds, const SegmentRing& ring, Sender<Action>& actions) {
  if (seconds == 0) return fail("a clip needs at least one second");
  if (ring.snapshot(seconds).empty())
    return fail("nothing recorded yet — recording starts when the game window is found");
  if (actions.try_send(Action{Action::Clip{seconds}})) return fail("Zentrel is quitting");
  return {};
}

void serve(std::shared_ptr<SegmentRing> ring, Sender<Action> actions) {
  auto served = platform::serve_clip_requests(
      [ring = std::move(ring), actions = std::move(actions)](uint32_t seconds) mutable {
        auto answer = accept(seconds, *ring, actions);
        if (answer)
          spdlog::info("clip command: clip {}s", seconds);
        else
          spdlog::info("clip command refused: {}", answer.error().message());
        return answer;
      });
  if (!served) spdlog::warn("clip command unavailable: {}", served.error().chain());
}

int run(command_line::ClipLength length) {
  const ConfigStore store(config_path());
  auto config = store.load_or_default();
  if (!config) {
    std::fprintf(stderr, "zentrel: %s\n", config.error().report().c_str());
    return 1;
  }
  const uint32_t seconds = length == command_line::ClipLength::kShort ? config->short_clip_seconds
                                                                      : config->long_clip_seconds;
  auto sent = platform::send_clip_request(seconds);
  if (!sent) {
    std::fprintf(stderr, "zentrel: clip not saved: %s\n", sent.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zentrel::clip_command
