#include "capture/ffmpeg_translate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace zentrel::ffmpeg_translate {
namespace {

// One option with its value, or a file name standing alone (an output).
struct Item {
  std::string name;
  std::optional<std::string> value;
};

// ffmpeg options used without a value; every other option takes one.
bool is_flag(std::string_view option) {
  static constexpr std::array<std::string_view, 14> kFlags = {
      "-hide_banner", "-y",  "-n",  "-re", "-nostdin", "-stats",  "-nostats",
      "-shortest",    "-an", "-vn", "-sn", "-dn",      "-copyts", "-version"};
  return std::find(kFlags.begin(), kFlags.end(), option) != kFlags.end();
}

bool is_option(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

std::vector<Item> parse(const std::vector<std::string>& args) {
  std::vector<Item> items;
  for (size_t i = 0; i < args.size(); ++i) {
    Item item{args[i], std::nullopt};
    if (is_option(args[i]) && !is_flag(args[i]) && i + 1 < args.size()) item.value = args[++i];
    items.push_back(std::move(item));
  }
  return items;
}

const Item* find(const std::vector<Item>& items, std::string_view name) {
  const Item* found = nullptr;
  for (const auto& item : items)
    if (item.name == name) found = &item;  // the last one wins, as in ffmpeg
  return found;
}

void emit(Arguments& out, const Item& item) {
  out.push_back(item.name);
  if (item.value) out.push_back(*item.value);
}

// "{screen}:none" (or "{screen}" / "{screen}:") selects one screen, no audio.
Result<unsigned> screen_of(std::string_view input) {
  size_t colon = input.find(':');
  std::string_view video = input.substr(0, colon);
  std::string_view audio = colon == std::string_view::npos ? "" : input.substr(colon + 1);
  unsigned screen = 0;
  auto [end, ec] = std::from_chars(video.data(), video.data() + video.size(), screen);
  if (video.empty() || ec != std::errc() || end != video.data() + video.size() ||
      !(audio.empty() || audio == "none"))
    return fail(fmt::format("unsupported avfoundation input '{}'", input));
  return screen;
}

// Rewrites one avfoundation input group (its options and "-i") for x11grab.
// The crop happens in a filter later, so the whole screen is grabbed.
Result<void> emit_screen_input(Arguments& out, const std::vector<Item>& group,
                               std::string_view display) {
  for (const auto& item : group) {
    if (item.name == "-f" && item.value == "avfoundation") {
      out.insert(out.end(), {"-f", "x11grab"});
    } else if (item.name == "-capture_cursor" && item.value) {
      out.insert(out.end(), {"-draw_mouse", *item.value});
    } else if (item.name == "-pixel_format") {
      // x11grab delivers the screen's own format.
    } else if (item.name == "-i" && item.value) {
      auto screen = screen_of(*item.value);
      if (!screen) return fail(screen.error());
      out.insert(out.end(), {"-i", x11_input(display, *screen)});
    } else {
      emit(out, item);
    }
  }
  return {};
}

// Maps the Apple encoders of the output options to ones Linux ffmpeg has.
void emit_output(Arguments& out, const Item& item) {
  if (item.name == "-c:v" && item.value == "h264_videotoolbox") {
    // A key frame on every "-g" boundary keeps segments exactly one second
    // long; scene-cut key frames would split them early.
    out.insert(out.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-sc_threshold", "0"});
  } else if (item.name == "-realtime" || item.name == "-allow_sw") {
    // VideoToolbox-only options.
  } else if (item.name == "-c:a" && item.value == "aac_at") {
    out.insert(out.end(), {"-c:a", "aac"});
  } else {
    emit(out, item);
  }
}

}  // namespace

Result<std::variant<Arguments, ListDevices>> translate(const std::vector<std::string>& args,
                                                       std::string_view display) {
  Arguments out;
  std::vector<Item> group;  // options since the previous input
  for (auto& item : parse(args)) {
    bool is_input = item.name == "-i";
    group.push_back(std::move(item));
    if (!is_input) continue;
    const Item* format = find(group, "-f");
    if (format && format->value == "avfoundation") {
      const Item* list = find(group, "-list_devices");
      if (list && list->value == "true") return ListDevices{};
      if (auto ok = emit_screen_input(out, group, display); !ok) return fail(ok.error());
    } else {
      for (const auto& g : group) emit(out, g);
    }
    group.clear();
  }
  for (const auto& item : group) emit_output(out, item);
  return out;
}

std::string x11_input(std::string_view display, unsigned screen) {
  if (display.empty()) return {};
  size_t colon = display.rfind(':');
  size_t dot = display.find('.', colon == std::string_view::npos ? 0 : colon);
  return fmt::format("{}.{}", display.substr(0, dot), screen);
}

std::string device_listing(unsigned screen_count, const void* context) {
  std::string prefix = fmt::format("[AVFoundation indev @ {}] ", fmt::ptr(context));
  std::string text = prefix + "AVFoundation video devices:\n";
  for (unsigned n = 0; n < screen_count; ++n)
    text += fmt::format("{}[{}] Capture screen {}\n", prefix, n, n);
  text += prefix + "AVFoundation audio devices:\n";
  text += ": Input/output error\n";
  return text;
}

std::vector<std::string> encoder_candidates(std::string_view chosen, std::string_view search_path) {
  if (!chosen.empty()) return {std::string(chosen)};
  std::vector<std::string> folders;
  const auto add = [&folders](std::string_view folder) {
    // A relative entry would depend on where we were started from.
    if (folder.empty() || folder.front() != '/') return;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.emplace_back(folder);
  };
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    add(search_path.substr(start, end - start));
    start = end + 1;
  }
  add("/usr/local/bin");
  add("/usr/bin");
  std::vector<std::string> candidates;
  for (const std::string& folder : folders)
    candidates.push_back(folder == "/" ? "/ffmpeg" : folder + "/ffmpeg");
  return candidates;
}

}  // namespace zentrel::ffmpeg_translate
