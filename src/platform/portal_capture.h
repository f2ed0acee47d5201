// Window capture through the desktop portal on Wayland: the source the user
// chose (a window, or a monitor where the portal offers only monitors) as a
// CaptureStream, so its frames take the same path as an X11 window's.
//
// The stream reads the portal's PipeWire node with shared-memory buffers
// mapped for the CPU (BGRx/BGRA), cut or padded to the configured size. A
// compositor sends frames only when the screen changes: while none comes,
// the last frame is delivered again at the configured rate, so a static
// screen is not a stall. A stream error or a node that goes away ends the
// stream through its on_stopped handler. System audio as for X11 windows, from the
// SystemAudio given.
//
// Threads: open_portal_stream blocks (see open_screencast); the stream's
// outputs are called on PipeWire's loop thread and on a pacing thread, one
// at a time.
#pragma once

#include <expected>
#include <memory>

#include "platform/screencast_portal.h"
#include "platform/window_capture.h"

namespace zentrel::platform {

struct PortalStream {
  std::unique_ptr<CaptureStream> stream;
  uint32_t width = 0;  // the source's size when the stream began, in pixels
  uint32_t height = 0;
  uint32_t source_type = 0;  // ScreenCastSourceType
  uint32_t available_types = 0;
  bool restored = false;
};

// Asks the portal for the source (dialog the first time), connects to its
// node and waits until the stream's size is known. `configuration`'s width
// and height are ignored: the stream delivers frames of the source's size.
// Sound, when the configuration asks for it, comes from `sound`.
std::expected<PortalStream, ScreenCastFailure> open_portal_stream(
    const StreamConfiguration& configuration, const ScreenCastOptions& options,
    std::shared_ptr<SystemAudio> sound);

}  // namespace zentrel::platform
