// What the user chose to record through the desktop portal in a Wayland
// session, kept for the whole run: the stream the portal opened, or why there
// is none.
//
// The portal is asked on a thread of its own, so a dialog the user leaves
// open never holds the recorder: take() waits for it only briefly and
// otherwise fails with "waiting for ..." until the answer is there (the
// Controller retries starts; answer_ready() tells it one is waiting). The
// portal is asked only while a game runs: after the recorded source closed
// (the game quit), not again until another game process runs; a dialog
// cancelled while no game runs is no refusal. The dialog is shown at most
// once per choice: after the user cancelled it or the portal refused the
// kept choice, take() fails at once with that reason until choose_again()
// (the tray's "Choose what to record…"), which asks at once and keeps the
// current recording until the new choice is there. Each outcome worth
// telling the user is reported once through the installed reporter.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/portal_capture.h"

namespace zentrel {

// What the user is told about the portal, once per occurrence.
enum class PortalNews {
  kNoPortal,     // no portal or no ScreenCast: name what to install
  kDeclined,     // dialog cancelled or kept choice refused: how to choose again
  kMonitorOnly,  // the portal offers only monitors: the chosen monitor is recorded
};
using PortalReporter = std::function<void(PortalNews news, const std::string& detail)>;

// How long take() waits for the portal before saying it waits.
inline constexpr auto kPortalWait = std::chrono::seconds(3);

// The game as the portal's asking sees it: whether one runs (or recording is
// forced), and its processes.
struct GameNow {
  bool running = false;
  std::vector<int64_t> pids;
};
// Asked on any thread while the PortalChoice lives.
using GameProbe = std::function<GameNow()>;

class PortalChoice {
 public:
  // A stream the portal opened, and the choice it records (see changed()).
  struct Taken {
    platform::PortalStream opened;
    uint64_t choice = 0;
  };

  PortalChoice();
  ~PortalChoice();
  PortalChoice(const PortalChoice&) = delete;
  PortalChoice& operator=(const PortalChoice&) = delete;

  // Installed once at start-up; called on the portal's thread.
  void set_reporter(PortalReporter reporter) const;

  // The stream of the user's choice, asking the portal (with `sound` for the
  // stream's audio) when there is none yet and `game` says one runs.
  // `game` is kept (and asked on the portal's thread) while this lives.
  Result<Taken> take(const platform::StreamConfiguration& configuration,
                     std::shared_ptr<platform::SystemAudio> sound, GameProbe game) const;

  // Whether an answer of the portal waits to be taken: the recorder may
  // start now instead of at its next retry.
  bool answer_ready() const;

  // Asks the portal again now (the dialog, the kept choice left aside). The
  // recording of the current choice goes on; once the new choice is there it
  // ends (as a source that closed) and the next take() gives the new one. A
  // cancelled dialog leaves the current choice as it was.
  void choose_again() const;

  // Whether a newer choice has been taken since a stream of `choice` (whose
  // recording has then ended already, see choose_again).
  bool changed(uint64_t choice) const;

  struct State;  // the answer and the asking, behind one lock (portal_choice.cpp)

 private:
  // Shared with the portal's thread, which may outlive a test's App.
  const std::shared_ptr<State> state_;
};

}  // namespace zentrel
