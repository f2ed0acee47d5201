#include "context/app.h"

namespace zentrel {

App::App(AppOptions options)
    : clock(std::move(options.clock)),
      config(std::move(options.config_file)),
      game(options.capture_forced),
      game_names(std::move(options.game_cache_file), clock),
      temp(std::move(options.temp_root)),
      client_logs(std::move(options.client_logs)),
      encoder(std::move(options.encoder_roots)),
      device_dir(std::move(options.device_dir)),
      runtime_root(std::move(options.runtime_root)) {
  // Read as each banner goes out, so a change in Settings counts at once.
  banners.set_status_filter([this] { return config.cached()->status_banners; });
}

}  // namespace zentrel
