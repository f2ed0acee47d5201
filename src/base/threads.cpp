#include "base/threads.h"

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel {
namespace {

struct KeptLoggers {
  Mutex mu;
  std::vector<std::shared_ptr<spdlog::logger>> loggers GUARDED_BY(mu);
};

// Never destroyed, like the loggers it holds.
KeptLoggers& kept() {
  static auto* kept = new KeptLoggers;
  return *kept;
}

}  // namespace

void keep_default_logger_for_process_life() {
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  KeptLoggers& k = kept();
  MutexLock lock(k.mu);
  for (const auto& held : k.loggers)
    if (held == logger) return;
  k.loggers.push_back(std::move(logger));
}

}  // namespace zentrel
