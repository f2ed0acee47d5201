#include "platform/screen.h"
#include "base/ascii.h"
#include "platform/x_connect.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

namespace zentrel::platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Reads the display through XCB, whose errors come back as values: Xlib's
// process-wide error handler stays with whoever else uses Xlib.
class X11Screen final : public Screen {
 public:
  std::optional<ScreenInfo> main_screen() override {
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> conn(connect_to_x(nullptr, &screen_number));
    if (xcb_connection_has_error(conn.get())) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return std::nullopt;
    const xcb_screen_t* screen = it.data;

    auto cookie = xcb_get_property(conn.get(), 0, screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                   XCB_ATOM_STRING, 0, 1 << 16);
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(
        xcb_get_property_reply(conn.get(), cookie, nullptr));
    std::string resources;
    if (reply && reply->format == 8) {
      resources.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       xcb_get_property_value_length(reply.get()));
    }
    ScreenInfo info;
    info.scale = scale_from_resources(resources);
    info.size = PixelSize{screen->width_in_pixels, screen->height_in_pixels};
    return info;
  }
};

}  // namespace

std::shared_ptr<Screen> make_x11_screen() { return std::make_shared<X11Screen>(); }

double scale_from_resources(std::string_view resources) {
  // One "name:\tvalue" entry per line; the last Xft.dpi wins, as in Xrm.
  double scale = 1.0;
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || ascii::trim(line.substr(0, colon)) != "Xft.dpi")
      continue;
    const std::string_view value = ascii::trim(line.substr(colon + 1));
    double dpi = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    if (ec == std::errc() && ptr == value.data() + value.size() && dpi > 0 && dpi < 1e6) {
      scale = dpi / 96.0;
    } else {
      scale = 1.0;
    }
  }
  return scale;
}

}  // namespace zentrel::platform
