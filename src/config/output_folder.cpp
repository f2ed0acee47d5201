#include "config/output_folder.h"

namespace zentrel {
namespace fs = std::filesystem;

void OutputFolder::choose(fs::path folder) {
  MutexLock lock(mu_);
  chosen_ = std::move(folder);
}

std::optional<fs::path> OutputFolder::chosen() const {
  MutexLock lock(mu_);
  return chosen_;
}

fs::path OutputFolder::effective(const fs::path& configured) const {
  return chosen().value_or(configured);
}

fs::path OutputFolder::effective() const {
  if (auto folder = chosen()) return *folder;
  return config_.cached()->output_dir;
}

}  // namespace zentrel
