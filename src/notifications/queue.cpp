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

namespace t = notify::texts;
constexpr std::string_view kSupport = ZENTREL_SUPPORT_EMAIL;

notify::Posting plain(const t::Banner& banner) {
  return {.summary = std::string(banner.summary),
          .body = std::string(banner.body),
          .status = banner.status};
}

notify::Posting clip_saved_texts(const Notif::ClipSaved& n) {
  std::string body = notify::clip_saved_body(n.path, n.game);
  // A clip more than a second short of the request says so.
  if (n.asked_seconds > 0 && n.actual_ms + 1000 < uint64_t{n.asked_seconds} * 1000)
    body += fmt::format(t::kClipShortLine, n.actual_ms / 1000, n.asked_seconds,
                        n.short_reason.empty() ? t::kClipShortOfBuffer : n.short_reason);
  return {.summary = std::string(t::kClipSavedSummary),
          .body = std::move(body),
          .clip = n.path,
          .image = n.thumbnail};
}

notify::Posting texts_for(const Notif& notif) {
  return std::visit(
      Overloaded{
          [](const Notif::Welcome& n) {
            notify::Posting posting = plain(t::kWelcome);
            // What this desktop really offers, when start-up has found out.
            if (!n.body.empty()) posting.body = n.body;
            return posting;
          },
          [](const Notif::RobloxDetected& n) {
            notify::Posting posting = plain(t::kRobloxDetected);
            posting.body = fmt::format(fmt::runtime(t::kRobloxDetected.body), n.buffer_seconds,
                                       notify::how_to_clip(n.clip_key, n.clip_key_taken));
            return posting;
          },
          [](const Notif::RobloxLost& n) {
            notify::Posting posting = plain(t::kRobloxLost);
            posting.body = fmt::format(fmt::runtime(t::kRobloxLost.body), n.buffered_secs);
            return posting;
          },
          [](const Notif::PermissionNeeded&) { return plain(t::kDisplayMissing); },
          [](const Notif::PermissionGranted& n) {
            return notify::Posting{
                .summary = std::string(t::kDisplayBackSummary),
                .body = n.roblox_running
                            ? fmt::format(t::kDisplayBackRecording,
                                          notify::how_to_clip(n.clip_key, n.clip_key_taken),
                                          n.clip_seconds)
                            : std::string(t::kDisplayBackIdle),
                .status = true};
          },
          [](const Notif::BufferEmpty&) { return plain(t::kBufferEmpty); },
          [](const Notif::ClipSaved& n) { return clip_saved_texts(n); },
          [](const Notif::ClipFailed& n) {
            return notify::Posting{.summary = std::string(t::kClipFailedSummary), .body = n.reason};
          },
          [](const Notif::VerticalFailed& n) {
            return notify::Posting{.summary = std::string(t::kVerticalFailedSummary),
                                   .body = n.reason};
          },
          [](const Notif::RecorderCrashed&) {
            notify::Posting posting = plain(t::kRecorderCrashed);
            posting.body = fmt::format(fmt::runtime(t::kRecorderCrashed.body), kSupport);
            return posting;
          },
          [](const Notif::FfmpegMissing&) {
            notify::Posting posting = plain(t::kFfmpegMissing);
            posting.body = fmt::format(fmt::runtime(t::kFfmpegMissing.body), kSupport);
            return posting;
          },
          [](const Notif::UpdateAvailable&) {
            return notify::Posting{};  // posted by send_update_available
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
          [](const Notif::FfmpegMissing&) -> std::string { return "FfmpegMissing"; },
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
  notify::Posting posting = texts_for(notif);
  posting.identifier = std::move(identifier);
  banners_.show(posting);
}

}  // namespace zentrel
