#include "platform/global_keys.h"
#include "platform/x_connect.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"

// X headers last: their macros clash with names in other headers.
#include <X11/keysym.h>
#include <xcb/xcb.h>
// The XKB header names a field "explicit"; C++ reserves that word.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include <xcb/xproto.h>

namespace zentrel::platform {
namespace {

// XCB rather than Xlib: errors come back per request (no process-wide error
// handler to swap), a lost display ends the event stream instead of exiting
// the process, and the connection may be used from two threads.

// The grabs made for every key: bare, Caps Lock, Num Lock, and both, since X
// matches a passive grab only on the exact modifier state.
constexpr std::array<uint16_t, 4> kLockVariants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                   XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

constexpr uint8_t kBadAccess = 10;  // X error code

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// Asks the server to report a held key as one press and, at the end, one
// release, instead of a release and a press for every repeat. False when the
// server lacks XKB.
bool detect_auto_repeat(xcb_connection_t* conn) {
  XcbPtr<xcb_xkb_use_extension_reply_t> xkb(xcb_xkb_use_extension_reply(
      conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!xkb || !xkb->supported) return false;
  constexpr uint32_t kFlag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  XcbPtr<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, kFlag, kFlag, 0, 0, 0),
      nullptr));
  return flags && (flags->value & kFlag) != 0;
}

xcb_keysym_t keysym_of(FunctionKey key) {
  return XK_F1 + static_cast<xcb_keysym_t>(static_cast<uint8_t>(key) - 1);
}

class XcbHotkeyManager final : public HotkeyManager {
 public:
  XcbHotkeyManager(xcb_connection_t* conn, xcb_window_t root)
      : conn_(conn), root_(root), detectable_repeat_(detect_auto_repeat(conn)) {
    if (!detectable_repeat_)
      spdlog::debug("hotkey: no detectable auto-repeat; telling repeats apart by their time");
  }
  ~XcbHotkeyManager() override { xcb_disconnect(conn_); }
  XcbHotkeyManager(const XcbHotkeyManager&) = delete;
  XcbHotkeyManager& operator=(const XcbHotkeyManager&) = delete;

  Result<HotkeyId> register_key(FunctionKey key) override;
  Result<void> unregister_key(HotkeyId id) override;
  std::optional<HotkeyEvent> next_event() override;

 private:
  struct Grab {
    HotkeyId id;
    FunctionKey key;
    xcb_keycode_t keycode;
  };

  Result<xcb_keycode_t> keycode_for(FunctionKey key);
  Result<void> grab(FunctionKey key, xcb_keycode_t keycode);
  void ungrab(xcb_keycode_t keycode);
  XcbPtr<xcb_generic_event_t> next_key_event();
  std::optional<HotkeyId> id_of(xcb_keycode_t keycode);

  // Constant after construction.
  xcb_connection_t* const conn_;
  const xcb_window_t root_;
  const bool detectable_repeat_;

  Mutex mu_;
  std::vector<Grab> grabs_ GUARDED_BY(mu_);
  HotkeyId next_id_ GUARDED_BY(mu_) = 1;

  // next_event's own (one reader at a time): keys pressed and not released
  // yet, and an event read ahead while looking for a repeat.
  std::vector<xcb_keycode_t> down_;
  XcbPtr<xcb_generic_event_t> read_ahead_;
};

// Like XKeysymToKeycode: the first key code, column by column, that carries
// the symbol.
Result<xcb_keycode_t> XcbHotkeyManager::keycode_for(FunctionKey key) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<uint8_t>(count)),
      nullptr));
  if (!reply) return fail("reading the keyboard mapping failed");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  const int per_code = reply->keysyms_per_keycode;
  const xcb_keysym_t wanted = keysym_of(key);
  for (int column = 0; column < per_code; ++column) {
    for (int code = 0; code < count && code * per_code + column < length; ++code) {
      if (syms[code * per_code + column] == wanted) return static_cast<xcb_keycode_t>(first + code);
    }
  }
  return fail(fmt::format("no key code for {} on this display", function_key_name(key)));
}

Result<void> XcbHotkeyManager::grab(FunctionKey key, xcb_keycode_t keycode) {
  std::array<xcb_void_cookie_t, kLockVariants.size()> cookies;
  for (size_t i = 0; i < kLockVariants.size(); ++i) {
    cookies[i] = xcb_grab_key_checked(conn_, 0, root_, kLockVariants[i], keycode,
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  std::optional<uint8_t> error_code;
  for (auto cookie : cookies) {
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
    if (error && !error_code) error_code = error->error_code;
  }
  if (xcb_connection_has_error(conn_)) return fail("the X connection was lost");
  if (!error_code) return {};
  // A key half grabbed would fire only with some lock states: release it all.
  ungrab(keycode);
  if (*error_code == kBadAccess) {
    return fail(fmt::format("{} is already grabbed by another X client (BadAccess)",
                            function_key_name(key)));
  }
  return fail(fmt::format("X error {} grabbing {}", *error_code, function_key_name(key)));
}

void XcbHotkeyManager::ungrab(xcb_keycode_t keycode) {
  // Our grabs only: other clients' grabs of the key are not touched.
  XcbPtr<xcb_generic_error_t> error(
      xcb_request_check(conn_, xcb_ungrab_key_checked(conn_, keycode, root_, XCB_MOD_MASK_ANY)));
}

Result<HotkeyId> XcbHotkeyManager::register_key(FunctionKey key) {
  MutexLock lock(mu_);
  for (const Grab& g : grabs_) {
    // X would silently accept a second grab of our own key.
    if (g.key == key) return fail(fmt::format("{} is already registered", function_key_name(key)));
  }
  auto keycode = keycode_for(key);
  if (!keycode) return std::unexpected(std::move(keycode.error()));
  if (auto grabbed = grab(key, *keycode); !grabbed) return std::unexpected(grabbed.error());
  const HotkeyId id = next_id_++;
  grabs_.push_back(Grab{id, key, *keycode});
  return id;
}

Result<void> XcbHotkeyManager::unregister_key(HotkeyId id) {
  MutexLock lock(mu_);
  for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
    if (it->id != id) continue;
    ungrab(it->keycode);
    grabs_.erase(it);
    if (xcb_connection_has_error(conn_)) return fail("the X connection was lost");
    return {};
  }
  return fail(fmt::format("no hotkey with identifier {}", id));
}

uint8_t type_of(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

// Press and release events share one layout.
const xcb_key_press_event_t& as_key(const xcb_generic_event_t& event) {
  return *reinterpret_cast<const xcb_key_press_event_t*>(&event);
}

// The next key press or release; empty once the connection is gone. A repeat
// of a held key, where the server cannot mark it, is a release followed at
// once by a press of the same key with the same time: both are skipped.
XcbPtr<xcb_generic_event_t> XcbHotkeyManager::next_key_event() {
  for (;;) {
    XcbPtr<xcb_generic_event_t> event =
        read_ahead_ ? std::move(read_ahead_)
                    : XcbPtr<xcb_generic_event_t>(xcb_wait_for_event(conn_));
    if (!event) return nullptr;
    const uint8_t type = type_of(*event);
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
    if (type == XCB_KEY_PRESS || detectable_repeat_) return event;
    read_ahead_.reset(xcb_poll_for_event(conn_));
    if (read_ahead_ && type_of(*read_ahead_) == XCB_KEY_PRESS &&
        as_key(*read_ahead_).detail == as_key(*event).detail &&
        as_key(*read_ahead_).time == as_key(*event).time) {
      read_ahead_.reset();
      continue;
    }
    return event;
  }
}

std::optional<HotkeyId> XcbHotkeyManager::id_of(xcb_keycode_t keycode) {
  MutexLock lock(mu_);
  for (const Grab& g : grabs_)
    if (g.keycode == keycode) return g.id;
  return std::nullopt;
}

std::optional<HotkeyEvent> XcbHotkeyManager::next_event() {
  for (;;) {
    XcbPtr<xcb_generic_event_t> event = next_key_event();
    if (!event) {
      spdlog::debug("hotkey: X connection closed, no more key events");
      return std::nullopt;
    }
    const xcb_keycode_t keycode = as_key(*event).detail;
    const bool pressed = type_of(*event) == XCB_KEY_PRESS;
    // A held key is one press: repeats of a key already down are not new.
    const auto down = std::ranges::find(down_, keycode);
    if (pressed && down != down_.end()) continue;
    if (pressed) down_.push_back(keycode);
    if (!pressed && down != down_.end()) down_.erase(down);
    if (auto id = id_of(keycode)) return HotkeyEvent{*id, pressed};
  }
}

class XcbGlobalKeys final : public GlobalKeys {
 public:
  Result<std::shared_ptr<HotkeyManager>> create_manager() override {
    const std::string name = display_name();
    if (name.empty()) return fail("no X display (DISPLAY is not set)");
    int screen_number = 0;
    xcb_connection_t* conn = connect_to_x(nullptr, &screen_number);
    if (int err = xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return fail(fmt::format("cannot open X display {} (xcb error {})", name, err));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(conn);
      return fail(fmt::format("X display {} has no screen {}", name, screen_number));
    }
    return std::make_shared<XcbHotkeyManager>(conn, it.data->root);
  }
};

}  // namespace

std::shared_ptr<GlobalKeys> make_x11_global_keys() { return std::make_shared<XcbGlobalKeys>(); }

}  // namespace zentrel::platform
