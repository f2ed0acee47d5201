#include "base/clock.h"

#include "base/wall_clock.h"

namespace zentrel {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  uint64_t wall_ms() const override { return wall_clock_ms(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Stateless, so one shared instance serves every App.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace zentrel
