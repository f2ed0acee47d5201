// The folder clips go to: the folder resolved from the stored bookmark at
// start-up or picked in the settings window this run, else output_dir of
// the configuration. Read wherever clips are written or listed (the clip
// worker, the Controller, the recent-clips menu). Thread-safe; readers get
// a copy.
#pragma once

#include <filesystem>
#include <optional>

#include "base/mutex.h"
#include "config/config.h"

namespace zentrel {

class OutputFolder {
 public:
  // `config` outlives this object.
  explicit OutputFolder(const ConfigStore& config) : config_(config) {}
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Replaces the chosen folder (each pick replaces the last; never cleared).
  void choose(std::filesystem::path folder) EXCLUDES(mu_);
  std::optional<std::filesystem::path> chosen() const EXCLUDES(mu_);
  // The chosen folder, else `configured`.
  std::filesystem::path effective(const std::filesystem::path& configured) const;
  // The chosen folder, else output_dir of the cached configuration.
  std::filesystem::path effective() const;

 private:
  // Constant after construction.
  const ConfigStore& config_;

  mutable Mutex mu_;
  std::optional<std::filesystem::path> chosen_ GUARDED_BY(mu_);
};

}  // namespace zentrel
