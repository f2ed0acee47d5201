#include "platform/window_list.h"
#include "platform/x_connect.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "platform/known_programs.h"
#include "platform/screen.h"

#include <xcb/xcb.h>

namespace zentrel::platform {
namespace {

// A 32-bit property value as a side's width; a value past the signed range
// is no real margin.
int32_t insets_value(uint32_t value) {
  return value > static_cast<uint32_t>(INT32_MAX) ? 0 : static_cast<int32_t>(value);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Atoms this list reads; XCB_ATOM_NONE for those the server never heard of.
struct Atoms {
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t client_list = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;  // WM_STATE, set on managed clients
  xcb_atom_t wm_name = XCB_ATOM_NONE;   // _NET_WM_NAME
  xcb_atom_t window_type = XCB_ATOM_NONE;
  xcb_atom_t type_dock = XCB_ATOM_NONE;
  xcb_atom_t type_desktop = XCB_ATOM_NONE;
  xcb_atom_t state = XCB_ATOM_NONE;
  xcb_atom_t state_above = XCB_ATOM_NONE;
  xcb_atom_t state_fullscreen = XCB_ATOM_NONE;
  xcb_atom_t gtk_frame_extents = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;  // _NET_WM_PID
};

Atoms intern_atoms(xcb_connection_t* c) {
  static constexpr std::array<std::string_view, 12> kNames = {"_NET_CLIENT_LIST_STACKING",
                                                              "_NET_CLIENT_LIST",
                                                              "WM_STATE",
                                                              "_NET_WM_NAME",
                                                              "_NET_WM_WINDOW_TYPE",
                                                              "_NET_WM_WINDOW_TYPE_DOCK",
                                                              "_NET_WM_WINDOW_TYPE_DESKTOP",
                                                              "_NET_WM_STATE",
                                                              "_NET_WM_STATE_ABOVE",
                                                              "_NET_WM_STATE_FULLSCREEN",
                                                              "_GTK_FRAME_EXTENTS",
                                                              "_NET_WM_PID"};
  std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies;
  for (size_t i = 0; i < kNames.size(); ++i)
    cookies[i] = xcb_intern_atom(c, 1, static_cast<uint16_t>(kNames[i].size()), kNames[i].data());
  std::array<xcb_atom_t, kNames.size()> atoms{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (reply) atoms[i] = reply->atom;
  }
  return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4],  atoms[5],
               atoms[6], atoms[7], atoms[8], atoms[9], atoms[10], atoms[11]};
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  // 64 KiB of 32-bit units covers any name, class or atom list a window sets.
  return xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 14);
}

// A property reply; empty when the window is gone or the property is unset.
struct Property {
  XcbReply<xcb_get_property_reply_t> reply;

  static Property take(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Property p{XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, &error))};
    std::free(error);
    if (p.reply && p.reply->type == XCB_ATOM_NONE) p.reply.reset();
    return p;
  }
  bool present() const { return reply != nullptr; }
  xcb_atom_t type() const { return reply ? reply->type : xcb_atom_t{XCB_ATOM_NONE}; }
  std::string_view text() const {
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<size_t>(xcb_get_property_value_length(reply.get()))};
  }
  std::span<const uint32_t> values32() const {
    if (!reply || reply->format != 32) return {};
    return {static_cast<const uint32_t*>(xcb_get_property_value(reply.get())),
            static_cast<size_t>(reply->value_len)};
  }
  bool contains(xcb_atom_t atom) const {
    if (atom == XCB_ATOM_NONE) return false;
    auto v = values32();
    return std::find(v.begin(), v.end(), atom) != v.end();
  }
};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

// Requests for one window, sent together so the whole list costs a single
// round trip instead of several per window.
struct Pending {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t wm_class, wm_name, net_wm_name, window_type, state, frame_extents,
      wm_pid;
};

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(KnownPrograms programs) : programs_(programs) {}

  Result<std::vector<WindowInfo>> on_screen_windows() override {
    int screen_number = 0;
    Connection conn(connect_to_x(nullptr, &screen_number));
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c)) {
      const char* display = std::getenv("DISPLAY");
      return fail(fmt::format("opening X display \"{}\"", display ? display : ""));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return fail(fmt::format("X screen {} not found", screen_number));
    const xcb_window_t root = it.data->root;

    const Atoms atoms = intern_atoms(c);
    auto top_level = top_level_front_to_back(c, root, atoms);
    if (!top_level) return fail(std::move(top_level.error()));

    std::vector<Pending> pending;
    pending.reserve(top_level->size());
    for (xcb_window_t w : *top_level) {
      pending.push_back(Pending{
          w, xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
          xcb_translate_coordinates(c, w, root, 0, 0), ask_property(c, w, XCB_ATOM_WM_CLASS),
          ask_property(c, w, XCB_ATOM_WM_NAME), ask_property(c, w, atoms.wm_name),
          ask_property(c, w, atoms.window_type), ask_property(c, w, atoms.state),
          ask_property(c, w, atoms.gtk_frame_extents), ask_property(c, w, atoms.wm_pid)});
    }
    std::vector<WindowInfo> out;
    for (const Pending& p : pending) {
      // Every reply is taken, even for windows we drop, so none is left queued.
      if (auto info = describe(c, p, atoms, programs_)) out.push_back(std::move(*info));
    }
    return out;
  }

 private:
  // Managed windows from the window manager's stacking list, else its
  // client list ordered as its frames are stacked, else the root's children
  // (each frame replaced by its client); bottom to top, reversed on return.
  static Result<std::vector<xcb_window_t>> top_level_front_to_back(xcb_connection_t* c,
                                                                   xcb_window_t root,
                                                                   const Atoms& atoms) {
    std::vector<xcb_window_t> windows;
    if (atoms.client_list_stacking != XCB_ATOM_NONE) {
      const Property stacking =
          Property::take(c, ask_property(c, root, atoms.client_list_stacking));
      auto ids = stacking.values32();
      windows.assign(ids.begin(), ids.end());
    }
    if (windows.empty()) {
      auto children = children_of(c, root);
      if (!children) return fail(std::move(children.error()));
      windows = clients_of(c, *children, atoms);
      if (atoms.client_list != XCB_ATOM_NONE) {
        // xfwm4, for one, keeps a client list but no stacking list.
        const Property listed = Property::take(c, ask_property(c, root, atoms.client_list));
        if (auto ids = listed.values32(); !ids.empty()) windows = in_stacking_order(ids, windows);
      }
    }
    std::reverse(windows.begin(), windows.end());
    return windows;
  }

  static Result<std::vector<xcb_window_t>> children_of(xcb_connection_t* c, xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), &error));
    if (!tree) {
      const int code = error ? error->error_code : 0;
      std::free(error);
      return fail(fmt::format("listing the children of window {:#x} (X error {})", w, code));
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children,
                                     children + xcb_query_tree_children_length(tree.get()));
  }

  // Each window, or the client a window manager put inside it: the first
  // window with WM_STATE at most kFrameDepth levels down (frames, and in
  // some managers a wrapper inside the frame). A window without such a
  // descendant stands for itself: with no window manager, the root's
  // children are the clients.
  static std::vector<xcb_window_t> clients_of(xcb_connection_t* c,
                                              const std::vector<xcb_window_t>& windows,
                                              const Atoms& atoms) {
    std::vector<xcb_window_t> out;
    out.reserve(windows.size());
    for (xcb_window_t w : windows) out.push_back(client_within(c, w, atoms, 0).value_or(w));
    return out;
  }

  static std::optional<xcb_window_t> client_within(xcb_connection_t* c, xcb_window_t w,
                                                   const Atoms& atoms, int depth) {
    constexpr int kFrameDepth = 3;
    if (atoms.wm_state == XCB_ATOM_NONE) return std::nullopt;
    if (Property::take(c, ask_property(c, w, atoms.wm_state)).present()) return w;
    if (depth >= kFrameDepth) return std::nullopt;
    auto children = children_of(c, w);
    if (!children) return std::nullopt;
    // Top-most first: a frame's client lies above its decorations.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      if (auto client = client_within(c, *it, atoms, depth + 1)) return client;
    }
    return std::nullopt;
  }

  // The listed clients in the order given by `stacked` (bottom to top);
  // listed clients missing there go to the bottom, in list order.
  static std::vector<xcb_window_t> in_stacking_order(std::span<const uint32_t> listed,
                                                     const std::vector<xcb_window_t>& stacked) {
    std::vector<xcb_window_t> out;
    for (uint32_t id : listed)
      if (std::ranges::find(stacked, id) == stacked.end()) out.push_back(id);
    for (xcb_window_t w : stacked)
      if (std::ranges::find(listed, w) != listed.end()) out.push_back(w);
    return out;
  }

  // The entry for one window, or nullopt when it is gone, unmapped, input
  // only, or a desktop background.
  static std::optional<WindowInfo> describe(xcb_connection_t* c, const Pending& p,
                                            const Atoms& atoms, KnownPrograms programs) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, p.attributes, &error));
    std::free(std::exchange(error, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, &error));
    std::free(std::exchange(error, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, p.origin, &error));
    std::free(std::exchange(error, nullptr));
    const Property wm_class = Property::take(c, p.wm_class);
    const Property wm_name = Property::take(c, p.wm_name);
    const Property net_wm_name = Property::take(c, p.net_wm_name);
    const Property window_type = Property::take(c, p.window_type);
    const Property state = Property::take(c, p.state);
    const Property frame_extents = Property::take(c, p.frame_extents);
    const Property wm_pid = Property::take(c, p.wm_pid);

    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
      return std::nullopt;
    if (window_type.contains(atoms.type_desktop)) return std::nullopt;

    WindowInfo info;
    info.number = p.window;
    if (wm_class.present()) {
      // WM_CLASS is "instance\0class\0".
      const std::string_view text = wm_class.text();
      const auto nul = text.find('\0');
      const std::string_view instance = text.substr(0, nul);
      std::string_view klass =
          nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
      klass = klass.substr(0, klass.find('\0'));
      info.client = client_for_class(programs, instance, klass);
    }
    if (net_wm_name.present()) {
      info.title = std::string(net_wm_name.text());
    } else if (wm_name.present()) {
      info.title = wm_name.type() == XCB_ATOM_STRING ? latin1_to_utf8(wm_name.text())
                                                     : std::string(wm_name.text());
    }
    info.layer = window_type.contains(atoms.type_dock) ? kDockLayer
                 : state.contains(atoms.state_above)   ? kFloatingLayer
                                                       : 0;
    if (geometry && origin) {
      info.bounds = PixelRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    }
    // left, right, top, bottom: the margin a window that
    // decorates itself keeps for its shadow; its header bar lies below
    // that, of a height nothing tells. A window manager's frame lies
    // outside the window and takes none of it.
    if (const auto extents = frame_extents.values32(); extents.size() == 4)
      info.shadow = PixelInsets{insets_value(extents[0]), insets_value(extents[1]),
                                insets_value(extents[2]), insets_value(extents[3])};
    else
      info.titlebar_rows = 0;
    info.fullscreen = state.contains(atoms.state_fullscreen);
    if (const auto pid = wm_pid.values32(); pid.size() == 1) info.pid = pid[0];
    return info;
  }

  const KnownPrograms programs_;  // constant after construction
};

}  // namespace

std::shared_ptr<WindowList> make_x11_window_list(KnownPrograms programs) {
  return std::make_shared<X11WindowList>(programs);
}

std::optional<ClientKind> client_for_class(KnownPrograms programs, std::string_view instance,
                                           std::string_view klass) {
  if (auto known = find_known_program(programs, instance, /*ignore_case=*/true)) return known->kind;
  if (auto known = find_known_program(programs, klass, /*ignore_case=*/true)) return known->kind;
  return std::nullopt;
}

}  // namespace zentrel::platform
