// The program's one context: what its parts share and what a test replaces.
// main makes one App for the process and hands it to each part as the part
// is made (the Controller, the Recorder, the clip worker, the tray, the
// hotkeys and the windows), as leveldb hands its Env to a database; a test
// makes its own App with what it scripts instead of setting environment
// variables or starting servers for things it does not test.
//
// An App outlives every part given it: the process's is never destroyed,
// because detached workers use it until the process ends. Its members are
// made with it and never replaced; each is thread-safe as its type says.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "config/output_folder.h"
#include "config/watermark.h"
#include "context/encoder_state.h"
#include "context/portal_choice.h"
#include "game/client_names.h"
#include "game/game_presence.h"
#include "game/game_resolver.h"
#include "game/log_folders.h"
#include "game/roblox_window.h"
#include "handoff/clip_feedback.h"
#include "handoff/clip_keys.h"
#include "handoff/requests.h"
#include "notifications/banners.h"
#include "platform/facilities.h"
#include "platform/ffbin.h"
#include "platform/folders.h"

namespace zentrel {

struct AppOptions {
  // Where config.toml lives (resolved from the environment when made).
  Result<std::filesystem::path> config_file = config_path();
  std::shared_ptr<const Clock> clock = system_clock();
  // Recording goes on without a game client.
  bool capture_forced = false;
  // games-cache.json (none: game names are not kept across runs).
  std::optional<std::filesystem::path> game_cache_file = game_resolver::persist_path();
  // The temporary folder: segments, clip staging, concat lists, pid file.
  Result<std::filesystem::path> temp_root = platform::temp_dir();
  // Where the game clients keep their logs (home, data folder, Wine prefix).
  log_folders::Environment client_logs = log_folders::current();
  // Where ffmpeg is looked for ($ZENTREL_FFMPEG, $PATH, the system's
  // folders); a test names a folder of its own.
  ffbin::SearchRoots encoder_roots = ffbin::SearchRoots::system();
  // Where the graphics cards' device files are looked for: render nodes
  // in its "dri" folder, NVIDIA's "nvidiactl" in it.
  std::filesystem::path device_dir = "/dev";
  // The session's memory-backed folder ($XDG_RUNTIME_DIR), where the
  // segments go when it has room for them; none: they stay in temp_root.
  std::optional<std::filesystem::path> runtime_root = platform::runtime_dir();
};

struct App {
  explicit App(AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The monotonic and wall clocks.
  const std::shared_ptr<const Clock> clock;
  // The settings file and its cached record.
  ConfigStore config;
  // Where clips go: the folder chosen this run, else the configured one.
  OutputFolder output_folder{config};
  // The user's logo, stamped on every recorded frame; its file lies beside
  // config.toml.
  const watermark::Logo logo{watermark::custom_watermark_path(config.file())};
  // Whether the game client runs (or recording is forced).
  GamePresence game;
  // The names of the places seen, and their lookups.
  game_resolver::GameNames game_names;
  // The temporary folder and ours in it.
  const platform::TempFolder temp;
  // Where the game clients' log folders are looked for.
  const log_folders::Environment client_logs;
  // The ffmpeg program, found once and remembered.
  ffbin::Locator encoder;
  // Where the graphics cards' device files are, and the H.264 encoder chosen.
  const std::filesystem::path device_dir;
  EncoderState video_encoder;
  // The session's memory-backed folder, when there is one.
  const std::optional<std::filesystem::path> runtime_root;
  // The main screen's scale and size, read once at start-up.
  roblox_window::ScreenFacts screen;
  // The latest clip outcome, for the tray's mark and recent-clips menu.
  ClipOutcome clip_outcome;
  // Which clip keys another program holds.
  ClipKeys clip_keys;
  // What other threads ask the main thread to do.
  MainThreadRequests requests;
  // Banners on the desktop, and the files their clicks reveal.
  notify::Banners banners;
  // The desktop facilities: the opener, window list and capture, system
  // sound, running programs, main screen, screen access and global keys.
  platform::Facilities desktop{client_names::table()};
  // What the user chose to record through the desktop portal (Wayland).
  PortalChoice portal;
};

}  // namespace zentrel
