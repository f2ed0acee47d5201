// Cost of ConfigStore::cached() when config.toml has not changed: what every tray
// tick, hotkey press and clip request pays.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"

namespace {

// A private home for the whole benchmark program, so the real user's
// configuration is never read or written. Removed at exit.
class PrivateHome {
 public:
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
};

// The store over the private home's config.toml.
const zentrel::ConfigStore& store() {
  static PrivateHome home;
  static const zentrel::ConfigStore instance(zentrel::config_path());
  return instance;
}

void BM_CachedUnchanged(benchmark::State& state) {
  store().cached();  // first use writes the defaults and loads them
  for (auto _ : state) {
    auto config = store().cached();
    benchmark::DoNotOptimize(config->buffer_seconds);
  }
}
BENCHMARK(BM_CachedUnchanged)->Threads(1)->Threads(2);

}  // namespace
