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

// The lock states every combination is grabbed under, besides its own
// modifiers: none, Caps Lock, Num Lock, and both, since X matches a passive
// grab only on the exact modifier state. Num Lock's bit comes from the
// modifier map.
constexpr size_t kLockVariants = 4;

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

// The key's symbol without Shift: XK_F1…, XK_a…, XK_0….
xcb_keysym_t keysym_of(KeyCombo key) {
  if (key.is_function_key()) return XK_F1 + static_cast<xcb_keysym_t>(key.function_number() - 1);
  const char c = key.character();
  if (c >= 'A' && c <= 'Z') return XK_a + static_cast<xcb_keysym_t>(c - 'A');
  return XK_0 + static_cast<xcb_keysym_t>(c - '0');
}

// The display's modifier bits for the modifiers that have no fixed one.
struct ModifierBits {
  uint16_t alt = XCB_MOD_MASK_1;
  uint16_t super = XCB_MOD_MASK_4;
  uint16_t num_lock = XCB_MOD_MASK_2;

  uint16_t of(KeyCombo key) const {
    uint16_t mask = 0;
    if (key.has(KeyCombo::kCtrl)) mask |= XCB_MOD_MASK_CONTROL;
    if (key.has(KeyCombo::kShift)) mask |= XCB_MOD_MASK_SHIFT;
    if (key.has(KeyCombo::kAlt)) mask |= alt;
    if (key.has(KeyCombo::kSuper)) mask |= super;
    return mask;
  }
  // The bits a combination is told apart by; the locks and the rest are not.
  uint16_t significant() const {
    return static_cast<uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt | super);
  }
  std::array<uint16_t, kLockVariants> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num_lock)};
  }
};

// The keyboard's symbols per key code, as one mapping reply holds them.
class Keymap {
 public:
  static Result<Keymap> read(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<uint8_t>(count)),
        nullptr));
    if (!reply) return fail("reading the keyboard mapping failed");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    return Keymap(setup->min_keycode, count, reply->keysyms_per_keycode,
                  std::vector<xcb_keysym_t>(syms, syms + length));
  }

  // Like XKeysymToKeycode: the first key code, column by column, that
  // carries `wanted`.
  std::optional<xcb_keycode_t> code_of(xcb_keysym_t wanted) const {
    for (int column = 0; column < per_code_; ++column) {
      for (int code = 0; code < count_; ++code) {
        if (at(code, column) == wanted) return static_cast<xcb_keycode_t>(first_ + code);
      }
    }
    return std::nullopt;
  }
  bool carries(xcb_keycode_t keycode, xcb_keysym_t wanted) const {
    for (int column = 0; column < per_code_; ++column)
      if (at(keycode - first_, column) == wanted) return true;
    return false;
  }

 private:
  Keymap(int first, int count, int per_code, std::vector<xcb_keysym_t> syms)
      : first_(first), count_(count), per_code_(per_code), syms_(std::move(syms)) {}
  xcb_keysym_t at(int code, int column) const {
    const size_t i = static_cast<size_t>(code) * static_cast<size_t>(per_code_) +
                     static_cast<size_t>(column);
    return code >= 0 && code < count_ && i < syms_.size() ? syms_[i] : 0;
  }
  int first_;
  int count_;
  int per_code_;
  std::vector<xcb_keysym_t> syms_;
};

// Which of Mod1…Mod5 carry Alt, Super and Num Lock on this display; the
// usual bits where the map says nothing.
ModifierBits read_modifier_bits(xcb_connection_t* conn, const Keymap& keymap) {
  ModifierBits bits;
  XcbPtr<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
  if (!reply) return bits;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per_modifier = reply->keycodes_per_modifier;
  const auto find = [&](std::initializer_list<xcb_keysym_t> syms) -> std::optional<uint16_t> {
    for (int modifier = 3; modifier < 8; ++modifier) {  // Mod1 … Mod5
      for (int i = 0; i < per_modifier; ++i) {
        const xcb_keycode_t code = codes[modifier * per_modifier + i];
        if (code == 0) continue;
        for (xcb_keysym_t sym : syms)
          if (keymap.carries(code, sym)) return static_cast<uint16_t>(1u << modifier);
      }
    }
    return std::nullopt;
  };
  bits.alt = find({XK_Alt_L, XK_Alt_R}).value_or(bits.alt);
  bits.super = find({XK_Super_L, XK_Super_R}).value_or(bits.super);
  bits.num_lock = find({XK_Num_Lock}).value_or(bits.num_lock);
  return bits;
}

class XcbHotkeyManager final : public HotkeyManager {
 public:
  XcbHotkeyManager(xcb_connection_t* conn, xcb_window_t root)
      : conn_(conn), root_(root), detectable_repeat_(detect_auto_repeat(conn)) {
    if (!detectable_repeat_)
      spdlog::debug("hotkey: no detectable auto-repeat; telling repeats apart by their time");
    if (auto keymap = Keymap::read(conn_)) bits_ = read_modifier_bits(conn_, *keymap);
  }
  ~XcbHotkeyManager() override { xcb_disconnect(conn_); }
  XcbHotkeyManager(const XcbHotkeyManager&) = delete;
  XcbHotkeyManager& operator=(const XcbHotkeyManager&) = delete;

  Result<HotkeyId> register_key(KeyCombo key) override;
  Result<void> check_free(KeyCombo key) override;
  Result<void> unregister_key(HotkeyId id) override;
  std::optional<HotkeyEvent> next_event() override;

 private:
  struct Grab {
    HotkeyId id;
    KeyCombo key;
    xcb_keycode_t keycode;
    uint16_t mask;
  };
  struct Down {
    xcb_keycode_t keycode;
    std::optional<HotkeyId> id;
  };

  Result<xcb_keycode_t> keycode_for(KeyCombo key);
  Result<void> grab(KeyCombo key, xcb_keycode_t keycode, uint16_t mask);
  void ungrab(xcb_keycode_t keycode, uint16_t mask);
  XcbPtr<xcb_generic_event_t> next_key_event();
  std::optional<HotkeyId> id_of(xcb_keycode_t keycode, uint16_t state);

  // Constant after construction.
  xcb_connection_t* const conn_;
  const xcb_window_t root_;
  const bool detectable_repeat_;
  ModifierBits bits_;

  Mutex mu_;
  std::vector<Grab> grabs_ GUARDED_BY(mu_);
  HotkeyId next_id_ GUARDED_BY(mu_) = 1;

  // next_event's own (one reader at a time): keys pressed and not released
  // yet, and an event read ahead while looking for a repeat.
  std::vector<Down> down_;
  XcbPtr<xcb_generic_event_t> read_ahead_;
};

Result<xcb_keycode_t> XcbHotkeyManager::keycode_for(KeyCombo key) {
  auto keymap = Keymap::read(conn_);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (auto code = keymap->code_of(keysym_of(key))) return *code;
  return fail(Error(fmt::format("no key code for {} on this display", key_name(key)),
                    ErrorKind::kNotFound));
}

Result<void> XcbHotkeyManager::grab(KeyCombo key, xcb_keycode_t keycode, uint16_t mask) {
  const auto variants = bits_.lock_variants();
  std::array<xcb_void_cookie_t, kLockVariants> cookies;
  for (size_t i = 0; i < kLockVariants; ++i) {
    cookies[i] =
        xcb_grab_key_checked(conn_, 0, root_, static_cast<uint16_t>(mask | variants[i]), keycode,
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
  ungrab(keycode, mask);
  if (*error_code == kBadAccess) {
    return fail(fmt::format("{} is already grabbed by another X client (BadAccess)",
                            key_combo_text(key)));
  }
  return fail(fmt::format("X error {} grabbing {}", *error_code, key_combo_text(key)));
}

void XcbHotkeyManager::ungrab(xcb_keycode_t keycode, uint16_t mask) {
  // Our grabs of this combination only: other clients' grabs, and ours of
  // the same key with other modifiers, are not touched.
  for (uint16_t lock : bits_.lock_variants()) {
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(
        conn_, xcb_ungrab_key_checked(conn_, keycode, root_, static_cast<uint16_t>(mask | lock))));
  }
}

Result<HotkeyId> XcbHotkeyManager::register_key(KeyCombo key) {
  MutexLock lock(mu_);
  for (const Grab& g : grabs_) {
    // X would silently accept a second grab of our own key.
    if (g.key == key) return fail(fmt::format("{} is already registered", key_combo_text(key)));
  }
  auto keycode = keycode_for(key);
  if (!keycode) return std::unexpected(std::move(keycode.error()));
  const uint16_t mask = bits_.of(key);
  if (auto grabbed = grab(key, *keycode, mask); !grabbed) return std::unexpected(grabbed.error());
  const HotkeyId id = next_id_++;
  grabs_.push_back(Grab{id, key, *keycode, mask});
  return id;
}

Result<void> XcbHotkeyManager::check_free(KeyCombo key) {
  MutexLock lock(mu_);
  for (const Grab& g : grabs_)
    if (g.key == key) return {};
  auto keycode = keycode_for(key);
  if (!keycode) return std::unexpected(std::move(keycode.error()));
  const uint16_t mask = bits_.of(key);
  if (auto grabbed = grab(key, *keycode, mask); !grabbed) return grabbed;
  ungrab(*keycode, mask);
  return {};
}

Result<void> XcbHotkeyManager::unregister_key(HotkeyId id) {
  MutexLock lock(mu_);
  for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
    if (it->id != id) continue;
    ungrab(it->keycode, it->mask);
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

// The registration a press of `keycode` with modifier `state` belongs to:
// the one with exactly those modifiers, whatever the locks.
std::optional<HotkeyId> XcbHotkeyManager::id_of(xcb_keycode_t keycode, uint16_t state) {
  const uint16_t held = state & bits_.significant();
  MutexLock lock(mu_);
  for (const Grab& g : grabs_)
    if (g.keycode == keycode && g.mask == held) return g.id;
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
    // Its release belongs to the combination its press did, whatever
    // modifiers were let go first.
    const auto down =
        std::ranges::find_if(down_, [keycode](const Down& d) { return d.keycode == keycode; });
    if (pressed) {
      if (down != down_.end()) continue;
      const std::optional<HotkeyId> id = id_of(keycode, as_key(*event).state);
      down_.push_back(Down{keycode, id});
      if (id) return HotkeyEvent{*id, true};
      continue;
    }
    if (down == down_.end()) continue;
    const std::optional<HotkeyId> id = down->id;
    down_.erase(down);
    if (id) return HotkeyEvent{*id, false};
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
