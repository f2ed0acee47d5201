// What recording tests share: a private display with the stand-in game
// window on it (640x360 at 100,80), the screen facts read from that display,
// and the system's ffmpeg recording it.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "context/app.h"
#include "game/roblox_window.h"
#include "platform/ffbin.h"
#include "support/test_support.h"

namespace zentrel::testing {

// The stand-in game on a display of its own; `app` learns that screen.
class GameOnDisplay {
 public:
  explicit GameOnDisplay(App& app) {
    auto game = Subprocess::spawn(
        {.argv = {tool_path("sober").string(), "--geometry", "640x360+100+80", "--no-log"}});
    if (!game) {
      ADD_FAILURE() << game.error().chain();
      return;
    }
    game_.emplace(std::move(*game));
    app.screen.read_main_screen(*app.desktop.screen.get());
    app.encoder.reset(ffbin::SearchRoots::system());
  }
  GameOnDisplay(const GameOnDisplay&) = delete;
  GameOnDisplay& operator=(const GameOnDisplay&) = delete;

 private:
  Xvfb display_;
  std::optional<Subprocess> game_;
};

}  // namespace zentrel::testing
