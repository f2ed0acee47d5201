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
#include <vector>

#include <spdlog/spdlog.h>

#include "base/parse.h"
#include "base/regular_file.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "game/game_resolver.h"
#include "game/roblox_observer.h"
#include "platform/folders.h"

namespace zentrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInPlaceMarker = "[FLog::Output] ! Joining game '";
constexpr std::string_view kInPlaceFilter = "[FLog::Output] ! Joining game";
constexpr std::string_view kJoinUtilFilter = "[FLog::GameJoinUtil]";
constexpr std::string_view kConnectionLost = "[FLog::Network] Connection lost:";
constexpr std::string_view kPlaceSeparator = "' place ";
constexpr std::string_view kJoinRequest = "GameJoinUtil::joinGamePostStandard";
constexpr std::string_view kTeleportRequest = "GameJoinUtil::initiateTeleportToPlace";
constexpr std::string_view kPlaceIdKey = "\"placeId\":";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The place of an in-place line: "...Joining game '{id}' place {P} at ...".
std::optional<uint64_t> in_place_id(std::string_view line) {
  const size_t at = line.find(kInPlaceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kInPlaceMarker.size());
  if (size_t again = rest.find(kInPlaceMarker); again != std::string_view::npos)
    rest = rest.substr(0, again);
  const size_t sep = rest.find(kPlaceSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  rest = rest.substr(sep + kPlaceSeparator.size());
  return parse_decimal<uint64_t>(rest.substr(0, rest.find(' ')));
}

// The place of a join or teleport request: the digits right after "placeId":.
std::optional<uint64_t> requested_place_id(std::string_view line) {
  if (!contains(line, kJoinRequest) && !contains(line, kTeleportRequest)) return std::nullopt;
  const size_t at = line.find(kPlaceIdKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPlaceIdKey.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return parse_decimal<uint64_t>(rest.substr(0, digits));
}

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

bool force_capture() {
  const char* value = std::getenv("ZENTREL_FORCE_CAPTURE");
  return value && utf8::is_valid(value);
}

// The folder that holds the user's home ("/Users" on the original platform).
fs::path users_root() {
  auto home = platform::home_dir();
  if (!home) return "/home";
  fs::path h = home->lexically_normal();
  if (!h.has_filename() && h.has_relative_path()) h = h.parent_path();  // "/home/bob/"
  return h.parent_path();
}

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether the entry (a link judged by its target) is a regular file. A FIFO
// or device named like a log would block the follower in open() for good and
// hide newer logs; it is skipped, with one line per path.
bool regular_or_reported(int dir_fd, const fs::path& path) {
  struct stat st;
  if (::fstatat(dir_fd, path.filename().c_str(), &st, 0) != 0 || S_ISREG(st.st_mode)) return true;
  thread_local std::set<std::string> reported;
  if (reported.insert(path.native()).second)
    spdlog::warn("session-log: skipping {}: not a regular file", path.string());
  return false;
}

// The matching log with the newest modification time (the first listed wins
// a tie), or nothing when the folder cannot be listed or holds no candidate.
std::optional<fs::path> newest_candidate(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<fs::path> best;
  timespec best_time{};
  while (dirent* entry = ::readdir(dir)) {
    // Names are matched on their bytes: replacing invalid UTF-8 could not
    // change whether these ASCII pieces are present.
    const std::string_view name = entry->d_name;
    if (!contains(name, "_Player_") || !name.ends_with("_last.log")) continue;
    if (!regular_or_reported(::dirfd(dir), folder / name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!best || newer(st.st_mtim, best_time)) {
      best = folder / name;
      best_time = st.st_mtim;
    }
  }
  ::closedir(dir);
  return best;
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

std::chrono::milliseconds SessionLog::follow_once(Follower& follower, const Timing& timing) {
  if (!force_capture() && !roblox_observer::ROBLOX_RUNNING.load()) {
    if (follower.is_open()) {
      spdlog::info("session-log: Roblox gone, dropping log fd");
      follower.close();
      set_phase(SessionPhase::NoLog);
    }
    return timing.idle_pause;
  }

  const auto folder = session_log::log_folder();
  const auto chosen = folder ? newest_candidate(*folder) : std::nullopt;
  if (!chosen) {
    set_phase(SessionPhase::NoLog);
    follower.close();
    return timing.pass_pause;
  }

  if (!follower.is_open() || follower.path() != *chosen) {
    spdlog::info("session-log: tailing {}", chosen->string());
    if (!follower.open(*chosen)) return timing.pass_pause;
    // Replaying the log from its start moves the phase to where it stands.
    set_phase(SessionPhase::Lobby);
  }

  const auto batch = follower.read_complete_lines();
  if (!batch.empty()) apply_lines(batch);
  return timing.pass_pause;
}

void SessionLog::set_phase(SessionPhase phase) {
  MutexLock lock(mu_);
  state_.phase = phase;
}

SessionLog::State SessionLog::state() const {
  MutexLock lock(mu_);
  return state_;
}

void SessionLog::apply_lines(std::span<const std::string> lines) {
  MutexLock lock(mu_);
  for (const std::string& text : lines) {
    const std::string_view line = text;
    if (!contains(line, kInPlaceFilter) && !contains(line, kJoinUtilFilter) &&
        !contains(line, kConnectionLost))
      continue;

    if (auto place = in_place_id(line)) {
      if (state_.phase != SessionPhase::InGame || state_.place_id != *place)
        spdlog::info("session-log: in game (place {})", *place);
      state_ = {SessionPhase::InGame, *place};
      game_resolver::ensure_resolved(*place);
      continue;
    }

    if (auto place = requested_place_id(line)) {
      if (state_.phase != SessionPhase::Joining && state_.phase != SessionPhase::InGame)
        spdlog::debug("session-log: joining place {}", *place);
      state_ = {SessionPhase::Joining, *place};
      game_resolver::ensure_resolved(*place);
      continue;
    }

    if (contains(line, kConnectionLost)) {
      if (state_.phase == SessionPhase::InGame)
        spdlog::info("session-log: disconnected (back to lobby)");
      state_.phase = SessionPhase::Lobby;
    }
  }
}

namespace session_log {

std::optional<fs::path> log_folder() {
  const char* user = std::getenv("USER");
  if (!user || !utf8::is_valid(user)) return std::nullopt;
  return users_root() / user / "Library" / "Logs" / "Roblox";
}

bool log_access_blocked() {
  const auto folder = log_folder();
  if (!folder) return false;
  DIR* dir = ::opendir(folder->c_str());
  if (dir) {
    ::closedir(dir);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

}  // namespace session_log
}  // namespace zentrel
