// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast), for
// Wayland sessions where no X11 window of the game exists: the user picks a
// window or monitor once in the portal's dialog; a restore token, kept in
// the program's state folder ($XDG_STATE_HOME/zentrel), brings the same
// source back on later starts without a dialog.
//
// open_screencast runs the whole request sequence (CreateSession,
// SelectSources, Start, OpenPipeWireRemote) and blocks until the portal
// answers, the user included. Any thread but the main thread (it runs a
// local event loop for the portal's answers); one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/regular_file.h"

namespace zentrel::platform {

// Whether this is a Wayland session ($WAYLAND_DISPLAY, or
// $XDG_SESSION_TYPE "wayland"). Thread-safe.
bool wayland_session();

// What the portal can offer (its AvailableSourceTypes, a bit mask) and what
// a started stream is (its source_type, one bit).
enum ScreenCastSourceType : uint32_t { kSourceMonitor = 1, kSourceWindow = 2, kSourceVirtual = 4 };

// A started stream's source type as the portal offers it: `reported` (its
// source_type), unless the portal offers one type only and not that one.
uint32_t offered_source_type(uint32_t reported, uint32_t available);

// A stream's source type in words: "monitor", "window", "virtual monitor",
// or "source" for a type the portal left out or we do not know.
std::string_view source_type_name(uint32_t source_type);

// The chosen source, streaming: a PipeWire remote and the node to read.
struct ScreenCast {
  OwnedFd pipewire_fd;
  uint32_t node_id = 0;
  uint32_t width = 0;  // the stream's size in pixels, 0 when the portal gave none
  uint32_t height = 0;
  uint32_t source_type = 0;      // one ScreenCastSourceType
  uint32_t available_types = 0;  // what the portal offered
  bool restored = false;         // a restore token chose it, no dialog was shown
  bool cursor_metadata = false;  // the pointer comes beside the frames, not drawn into them
  std::string session_handle;    // closed when the cast ends
};

// Why no cast came about; the banners tell these apart.
enum class ScreenCastRefusal {
  kNoPortal,      // no portal service, or it lacks the ScreenCast interface
  kCancelled,     // the user closed the dialog
  kTokenRefused,  // the portal no longer honours the kept choice (forgotten now)
  kFailed,        // the portal or its backend failed
};

struct ScreenCastFailure {
  ScreenCastRefusal refusal;
  Error error;
};

struct ScreenCastOptions {
  // Leave the kept token aside (not forgotten), so the dialog asks again.
  bool ask_again = false;
  std::chrono::milliseconds dialog_timeout{std::chrono::minutes(5)};
};

std::expected<ScreenCast, ScreenCastFailure> open_screencast(const ScreenCastOptions& options);

// Ends a cast's portal session (the PipeWire node goes away). Any thread.
void close_screencast(const std::string& session_handle);

// Where the restore token is kept: $XDG_STATE_HOME/zentrel, else
// ~/.local/state/zentrel. None without a home.
std::optional<std::filesystem::path> screencast_token_file();

}  // namespace zentrel::platform
