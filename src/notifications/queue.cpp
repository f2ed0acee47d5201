#include "notifications/queue.h"

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "notifications/banners.h"
#include "notifications/texts.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// `text` in double quotes, with quotes, backslashes and control characters
// escaped and bytes that are not UTF-8 written as \xNN.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8::sequence_length(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char c = text[i];
    if (len > 1) {
      out.append(text.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
    i += len;
  }
  return out + "\"";
}

struct Texts {
  std::string title = std::string(notify::texts::kTitle);
  std::optional<std::string> subtitle;
  std::string body;
  std::optional<fs::path> click_target;
};

namespace t = notify::texts;
constexpr std::string_view kSupport = ZENTREL_SUPPORT_EMAIL;

Texts clip_saved_texts(const Notif::ClipSaved& n) {
  notify::ClipSavedTexts clip = notify::clip_saved_body(n.path);
  // A clip more than a second short of the request says so.
  if (n.asked_seconds > 0 && n.actual_ms + 1000 < uint64_t{n.asked_seconds} * 1000)
    clip.body += fmt::format(t::kClipShortLine, n.actual_ms / 1000, n.asked_seconds,
                             n.short_reason.empty() ? t::kClipShortOfBuffer : n.short_reason);
  return Texts{.title = std::string(t::kClipSavedTitle),
               .subtitle = std::move(clip.subtitle),
               .body = std::move(clip.body),
               .click_target = n.path};
}

Texts encoder_missing_texts(const Notif::FfmpegMissing& n) {
  // Installing ffmpeg does not mend our own encoder: say which it is.
  if (!n.broken_encoder.empty())
    return Texts{
        .subtitle = std::string(t::kEncoderBroken.subtitle),
        .body = fmt::format(t::kEncoderBroken.body, utf8::lossy(n.broken_encoder), kSupport)};
  return Texts{.subtitle = std::string(t::kFfmpegMissing.subtitle),
               .body = fmt::format(t::kFfmpegMissing.body, kSupport)};
}

Texts texts_for(const Notif& notif) {
  const auto plain = [](const t::Banner& banner) {
    return Texts{.subtitle = std::string(banner.subtitle), .body = std::string(banner.body)};
  };
  return std::visit(
      Overloaded{
          [&](const Notif::Welcome&) { return plain(t::kWelcome); },
          [](const Notif::RobloxDetected& n) {
            return Texts{
                .subtitle = std::string(t::kRobloxDetected.subtitle),
                .body = fmt::format(t::kRobloxDetected.body, n.buffer_seconds,
                                    notify::how_to_clip(n.clip_key, n.clip_key_taken))};
          },
          [](const Notif::RobloxLost& n) {
            return Texts{.subtitle = std::string(t::kRobloxLost.subtitle),
                         .body = fmt::format(t::kRobloxLost.body, n.buffered_secs)};
          },
          [&](const Notif::PermissionNeeded&) { return plain(t::kDisplayMissing); },
          [](const Notif::PermissionGranted& n) {
            return Texts{.subtitle = std::string(t::kDisplayBackSubtitle),
                         .body = n.roblox_running ? fmt::format(t::kDisplayBackRecording,
                                                                notify::how_to_clip(
                                                                    n.clip_key, n.clip_key_taken),
                                                                n.clip_seconds)
                                                  : std::string(t::kDisplayBackIdle)};
          },
          [&](const Notif::BufferEmpty&) { return plain(t::kBufferEmpty); },
          [](const Notif::ClipSaved& n) { return clip_saved_texts(n); },
          [](const Notif::ClipFailed& n) {
            return Texts{.subtitle = std::string(t::kClipFailedSubtitle), .body = n.reason};
          },
          [](const Notif::VerticalFailed& n) {
            return Texts{.subtitle = std::string(t::kVerticalFailedSubtitle), .body = n.reason};
          },
          [&](const Notif::RecorderCrashed&) {
            return Texts{.subtitle = std::string(t::kRecorderCrashed.subtitle),
                         .body = fmt::format(t::kRecorderCrashed.body, kSupport)};
          },
          [](const Notif::FfmpegMissing& n) { return encoder_missing_texts(n); },
          [](const Notif::UpdateAvailable&) -> Texts {
            return {};  // posted by send_update_available
          },
      },
      notif.kind);
}

// The refusals and failures a key can repeat many times a second.
bool is_repeatable(const Notif& notif) {
  return std::holds_alternative<Notif::BufferEmpty>(notif.kind) ||
         std::holds_alternative<Notif::ClipFailed>(notif.kind) ||
         std::holds_alternative<Notif::VerticalFailed>(notif.kind);
}

}  // namespace

namespace notify {

std::string failure_text(const Error& error) {
  const std::vector<std::string>& links = error.messages();
  std::string_view cause = links.back();
  if (links.size() < 2 || cause.empty()) return links.front();
  // "{text} (os error {n})": the number tells a person nothing.
  if (const size_t at = cause.rfind(" (os error ");
      at != std::string_view::npos && cause.ends_with(')'))
    cause = cause.substr(0, at);
  return fmt::format("{}: {}", links.front(), cause);
}

std::string how_to_clip(std::string_view key, bool taken) {
  return fmt::format(fmt::runtime(taken ? t::kClipKeyTaken : t::kClipByKey), key);
}

}  // namespace notify

std::string to_string(const Notif& notif) {
  return std::visit(
      Overloaded{
          [](const Notif::Welcome&) -> std::string { return "Welcome"; },
          [](const Notif::RobloxDetected& n) {
            return fmt::format("RobloxDetected {{ buffer_seconds: {} }}", n.buffer_seconds);
          },
          [](const Notif::RobloxLost& n) {
            return fmt::format("RobloxLost {{ buffered_secs: {} }}", n.buffered_secs);
          },
          [](const Notif::PermissionNeeded&) -> std::string { return "PermissionNeeded"; },
          [](const Notif::PermissionGranted& n) {
            return fmt::format("PermissionGranted {{ roblox_running: {} }}", n.roblox_running);
          },
          [](const Notif::BufferEmpty&) -> std::string { return "BufferEmpty"; },
          [](const Notif::ClipSaved& n) {
            return fmt::format("ClipSaved {{ path: {} }}", debug_quoted(n.path.native()));
          },
          [](const Notif::ClipFailed& n) {
            return fmt::format("ClipFailed {{ reason: {} }}", debug_quoted(n.reason));
          },
          [](const Notif::VerticalFailed& n) {
            return fmt::format("VerticalFailed {{ reason: {} }}", debug_quoted(n.reason));
          },
          [](const Notif::RecorderCrashed&) -> std::string { return "RecorderCrashed"; },
          [](const Notif::FfmpegMissing& n) -> std::string {
            if (n.broken_encoder.empty()) return "FfmpegMissing";
            return fmt::format("FfmpegMissing {{ broken_encoder: {} }}",
                               debug_quoted(n.broken_encoder));
          },
          [](const Notif::UpdateAvailable& n) {
            return fmt::format("UpdateAvailable {{ version: {} }}", debug_quoted(n.version));
          },
      },
      notif.kind);
}

void Notifier::send(Notif notif) {
  if (authorization() == Authorization::kPending) {
    MutexLock lock(mu_);
    // The answer is stored under this lock only after its flush, so an entry
    // queued here is always part of that flush.
    if (authorization() == Authorization::kPending) {
      if (queue_.size() >= kQueueCapacity) {
        spdlog::debug("notifier queue full, dropping oldest: {}", to_string(queue_.front()));
        queue_.pop_front();
      }
      spdlog::debug("queueing notification (auth pending): {}", to_string(notif));
      queue_.push_back(std::move(notif));
      return;
    }
  }
  if (authorization() == Authorization::kGranted)
    deliver(notif);
  else
    spdlog::debug("dropping notification (auth denied): {}", to_string(notif));
}

void Notifier::apply_authorization(bool granted) {
  MutexLock lock(mu_);
  if (authorization() != Authorization::kPending) return;
  std::deque<Notif> queued;
  queued.swap(queue_);
  if (granted)
    for (const Notif& notif : queued) deliver(notif);
  // Stored after the flush: a sender that sees Granted without the lock
  // cannot overtake the queued notifications.
  state_.store(static_cast<uint8_t>(granted ? Authorization::kGranted : Authorization::kDenied),
               std::memory_order_release);
}

bool Notifier::due(const std::string& key) {
  const Clock::SteadyTime now = clock_->steady_now();
  MutexLock lock(shown_mu_);
  const Clock::SteadyTime* last = last_shown_.find(key);
  if (last && now - *last < kRepeatInterval) return false;
  last_shown_.insert_or_assign(key, now);
  return true;
}

void Notifier::deliver(const Notif& notif) {
  if (const auto* update = std::get_if<Notif::UpdateAvailable>(&notif.kind)) {
    banners_.send_update_available(update->version);
    return;
  }
  std::optional<std::string> identifier;
  if (is_repeatable(notif)) {
    std::string key = to_string(notif);
    if (!due(key)) {
      spdlog::debug("notification held back (shown less than {}s ago): {}", kRepeatInterval.count(),
                    key);
      return;
    }
    // One identifier per kind and text: the server replaces the one shown.
    identifier = fmt::format("zentrel-repeat-{:016x}", std::hash<std::string>{}(key));
  }
  Texts texts = texts_for(notif);
  banners_.send_internal(texts.title, texts.subtitle, texts.body, texts.click_target, identifier);
}

}  // namespace zentrel
