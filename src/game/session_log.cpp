#include "game/session_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/parse.h"
#include "base/regular_file.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "game/game_resolver.h"
#include "game/log_folders.h"
#include "game/log_lines.h"
#include "game/roblox_observer.h"
#include "platform/folders.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

// Unicode White_Space code points beyond ASCII.
bool is_unicode_space(uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes trailing white space from valid UTF-8 text.
void trim_end(std::string& line) {
  while (!line.empty()) {
    const auto last = static_cast<unsigned char>(line.back());
    if (last == ' ' || (last >= '\t' && last <= '\r')) {
      line.pop_back();
      continue;
    }
    if (last < 0x80) return;
    size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    const size_t len = line.size() - start;
    uint32_t cp = static_cast<unsigned char>(line[start]) & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[start + k]) & 0x3F);
    if (!is_unicode_space(cp)) return;
    line.resize(start);
  }
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

bool force_capture() {
  const char* value = std::getenv("ZENTREL_FORCE_CAPTURE");
  return value && utf8::is_valid(value);
}

}  // namespace

// The follower's private state: the open log, its read buffer, and whether
// the rest of an over-long line is still being skipped.
class SessionLog::Follower {
 public:
  Follower() = default;
  ~Follower() { close(); }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // What was last said about the folders, so each is said once per run of
  // the client.
  std::optional<fs::path> announced_folder;
  bool announced_none = false;
  bool announced_studio = false;
  const fs::path& path() const { return path_; }

  // Opens `path` for reading from its start, closing any previous file.
  // False (and nothing open) when the open fails.
  bool open(const fs::path& path) {
    // Regular files only, never blocking: swapped for a FIFO since it was
    // chosen, it is refused here.
    auto opened = open_regular_for_reading(path);
    close();
    if (!opened) {
      spdlog::debug("session-log: {}", opened.error().chain());
      return false;
    }
    fd_ = opened->release();
    path_ = path;
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    file_pos_ = 0;
    begin_ = end_ = 0;
    skipping_ = false;
  }

  // The complete lines written since the last call, trimmed. A line still
  // being written is left for a later call, which reads it again from its
  // start. Reading stops early at a read error. A line that is not valid
  // UTF-8 is consumed and lost, and reading goes on: stopping there would
  // leave a stretch of binary garbage (thousands of short "lines") to be
  // read one line per pass, hours behind the game.
  std::vector<std::string> read_complete_lines() {
    std::vector<std::string> batch;
    for (;;) {
      if (skipping_ && !skip_to_line_feed()) return batch;
      const off_t line_start = file_pos_ - static_cast<off_t>(end_ - begin_);

      std::string line;
      const ReadEnd how = read_line(line);
      if (how == ReadEnd::kTooLong) continue;
      if (how == ReadEnd::kError) return batch;
      if (how == ReadEnd::kEof) {
        if (!line.empty()) {
          // The client is still writing this line: read it whole next time.
          if (::lseek(fd_, line_start, SEEK_SET) == line_start) file_pos_ = line_start;
          begin_ = end_ = 0;
        }
        return batch;
      }
      if (!utf8::is_valid(line)) continue;
      trim_end(line);
      batch.push_back(std::move(line));
    }
  }

 private:
  enum class ReadEnd { kLine, kEof, kError, kTooLong };
  enum class Fill { kData, kEof, kError };

  Fill fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fill::kError;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      file_pos_ += n;
      return n == 0 ? Fill::kEof : Fill::kData;
    }
  }

  // Appends bytes up to and including the next line feed to `line`.
  ReadEnd read_line(std::string& line) {
    for (;;) {
      if (begin_ == end_) {
        const Fill f = fill();
        if (f == Fill::kError) return ReadEnd::kError;
        if (f == Fill::kEof) return ReadEnd::kEof;
      }
      const char* start = buf_.data() + begin_;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const size_t take = lf ? static_cast<size_t>(lf - start) + 1 : end_ - begin_;
      const size_t content = line.size() + take - (lf ? 1 : 0);
      if (content > kMaxLineBytes) {
        spdlog::debug("session-log: skipping a line longer than {} bytes", kMaxLineBytes);
        begin_ += take;
        skipping_ = !lf;
        return ReadEnd::kTooLong;
      }
      line.append(start, take);
      begin_ += take;
      if (lf) return ReadEnd::kLine;
    }
  }

  // Discards bytes through the next line feed; false when the file ends (or
  // fails) first, leaving the skip pending for a later call.
  bool skip_to_line_feed() {
    for (;;) {
      if (begin_ == end_ && fill() != Fill::kData) return false;
      const char* start = buf_.data() + begin_;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (!lf) {
        begin_ = end_;
        continue;
      }
      begin_ += static_cast<size_t>(lf - start) + 1;
      skipping_ = false;
      return true;
    }
  }

  int fd_ = -1;
  fs::path path_;
  off_t file_pos_ = 0;  // the kernel's offset: bytes read so far
  std::array<char, 8192> buf_{};
  size_t begin_ = 0, end_ = 0;  // unread bytes of buf_
  bool skipping_ = false;
};

std::shared_ptr<SessionLog> SessionLog::spawn() {
  auto log = std::make_shared<SessionLog>();
  spawn_detached([log] { log->run(); });
  return log;
}

void SessionLog::run() {
  run(Timing{}, std::stop_token{});
  std::abort();  // an empty stop token never asks to stop
}

void SessionLog::run(Timing timing, std::stop_token stop) {
  Follower follower;
  // A sleep that a stop request cuts short; the lock guards nothing.
  std::mutex pause_mu;
  std::condition_variable_any pause_cv;
  while (!stop.stop_requested()) {
    const auto pause = follow_once(follower, timing);
    std::unique_lock lock(pause_mu);
    pause_cv.wait_for(lock, stop, pause, [] { return false; });
  }
}

namespace {

// Says once which folder is followed, or that none exists and which were
// searched.
void announce(const log_folders::Search& found, std::span<const fs::path> searched,
              std::optional<fs::path>& announced_folder, bool& announced_none) {
  if (found.newest) {
    const fs::path folder = found.newest->parent_path();
    if (announced_folder != folder)
      spdlog::info("session-log: following the game client's logs in {}", folder.string());
    announced_folder = folder;
    announced_none = false;
    return;
  }
  if (!found.listed.empty() || announced_none) return;
  std::string names;
  for (const fs::path& folder : searched) names += (names.empty() ? "" : ", ") + folder.string();
  spdlog::info(
      "session-log: no game client log folder found (searched {}); recording whenever the "
      "game runs",
      names);
  announced_none = true;
  announced_folder.reset();
}

}  // namespace

std::chrono::milliseconds SessionLog::follow_once(Follower& follower, const Timing& timing) {
  const bool forced = force_capture();
  if (!forced && !roblox_observer::ROBLOX_RUNNING.load()) {
    if (follower.is_open()) {
      spdlog::info("session-log: Roblox gone, dropping log fd");
      follower.close();
      set_phase(SessionPhase::NoLog);
    }
    follower.announced_folder.reset();
    follower.announced_none = false;
    follower.announced_studio = false;
    return timing.idle_pause;
  }

  const auto folders = log_folders::candidates(log_folders::current());
  const auto found = log_folders::search(folders);
  announce(found, folders, follower.announced_folder, follower.announced_none);
  // The studio's logs name no place: while it runs alone, its presence decides.
  const bool studio_alone = !forced && roblox_observer::STUDIO_ALONE.load();
  if (studio_alone && !follower.announced_studio)
    spdlog::info(
        "session-log: only the studio runs, whose logs name no place; recording "
        "whenever it runs");
  follower.announced_studio = studio_alone;
  set_logs_unreadable(found.listed.empty() || studio_alone);
  if (!found.newest) {
    set_phase(SessionPhase::NoLog);
    follower.close();
    return timing.pass_pause;
  }

  if (!follower.is_open() || follower.path() != *found.newest) {
    spdlog::info("session-log: tailing {}", found.newest->string());
    if (!follower.open(*found.newest)) return timing.pass_pause;
    // Replaying the log from its start moves the phase to where it stands.
    set_phase(SessionPhase::Lobby);
  }

  const auto batch = follower.read_complete_lines();
  if (!batch.empty()) apply_lines(batch);
  return timing.pass_pause;
}

void SessionLog::set_phase(SessionPhase phase) {
  MutexLock lock(mu_);
  if (phase == SessionPhase::Lobby || phase == SessionPhase::NoLog) {
    to_lobby();
    teleporting_ = false;
  }
  state_.phase = phase;
}

void SessionLog::set_logs_unreadable(bool unreadable) {
  MutexLock lock(mu_);
  state_.logs_unreadable = unreadable;
}

void SessionLog::to_lobby() {
  state_.phase = SessionPhase::Lobby;
  state_.job_id.clear();
  state_.server_address.clear();
}

SessionLog::State SessionLog::state() const {
  MutexLock lock(mu_);
  return state_;
}

void SessionLog::apply_lines(std::span<const std::string> lines) {
  MutexLock lock(mu_);
  for (const std::string& line : lines) {
    auto event = log_lines::classify(line);
    if (!event) continue;
    const bool in_game = state_.phase == SessionPhase::InGame;
    std::visit(Overloaded{
                   [&](log_lines::InPlace& at) {
                     if (!in_game || state_.place_id != at.place_id)
                       spdlog::info("session-log: in game (place {})", at.place_id);
                     state_.phase = SessionPhase::InGame;
                     state_.place_id = at.place_id;
                     state_.job_id = std::move(at.job_id);
                     state_.server_address = std::move(at.server_address);
                     teleporting_ = false;
                     game_resolver::ensure_resolved(at.place_id);
                   },
                   [&](const log_lines::JoinRequest& request) {
                     if (state_.phase != SessionPhase::Joining && !in_game)
                       spdlog::debug("session-log: joining place {}", request.place_id);
                     to_lobby();
                     state_.phase = SessionPhase::Joining;
                     state_.place_id = request.place_id;
                     game_resolver::ensure_resolved(request.place_id);
                   },
                   // The player stays in the place, and recorded, until the in-place
                   // line of the next one.
                   [&](const log_lines::Teleport&) {
                     if (!in_game) return;
                     spdlog::debug("session-log: teleporting from place {}", state_.place_id);
                     teleporting_ = true;
                   },
                   [&](const log_lines::ConnectionClosed&) {
                     if (teleporting_) return;
                     if (in_game) spdlog::info("session-log: left the game (back to lobby)");
                     to_lobby();
                   },
                   [&](const log_lines::Left&) {
                     if (in_game) spdlog::info("session-log: left the game (back to lobby)");
                     to_lobby();
                     teleporting_ = false;
                   },
                   [&](const log_lines::Disconnected&) {
                     if (in_game) spdlog::info("session-log: disconnected (back to lobby)");
                     to_lobby();
                     teleporting_ = false;
                   },
               },
               *event);
  }
}

namespace session_log {

bool log_access_blocked() {
  const auto found = log_folders::search(log_folders::candidates(log_folders::current()));
  return found.listed.empty() && found.refused;
}

}  // namespace session_log
}  // namespace zentrel
