#include "game/game_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include "base/mutex.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "platform/folders.h"
#include "platform/http.h"

namespace zentrel::game_resolver {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only what the earlier rule could produce is accepted from the file: the
// slug names a folder, so a hand-edited value must not carry "/" or "..".
bool is_old_slug(std::string_view slug) {
  if (slug.size() > kMaxOldSlugChars) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A name as menus and banners show it: control characters (a line break in
// a hand-edited name, say) become spaces, and a name past kMaxNameBytes is
// cut at a character boundary.
std::string shown_name(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    const size_t len = std::max<size_t>(1, utf8::sequence_length(name, pos));
    if (out.size() + len > kMaxNameBytes) break;
    const auto c = static_cast<unsigned char>(name[pos]);
    out += (c < 0x20 || c == 0x7f) ? std::string(" ") : utf8::lossy(name.substr(pos, len));
    pos += len;
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  const std::string lower = ascii::to_lower(host);
  if (lower == "localhost") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, lower.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

struct WebBases {
  std::string places;
  std::string games;
};

WebBases web_bases() {
  const char* value = std::getenv("ZENTREL_WEB_BASE_URL");
  if (value && *value) {
    auto base = loopback_base_url(value);
    if (base) return {*base, *base};
    spdlog::warn("game_resolver: ignoring ZENTREL_WEB_BASE_URL {:?}: {}", value,
                 base.error().chain());
  }
  return {"https://" ZENTREL_PLACES_HOST, "https://" ZENTREL_GAMES_HOST};
}

// The games request of one universe and the name in its answer.
std::optional<std::string> universe_name(const WebBases& bases, uint64_t universe_id,
                                         std::chrono::milliseconds timeout) {
  auto games_body =
      http_get(fmt::format("{}/v1/games?universeIds={}", bases.games, universe_id), timeout);
  if (!games_body) return std::nullopt;
  return first_game_name_from(*games_body);
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The WARN lines of a failed save of the cache file.
std::string cache_writing_failed(const fs::path& temporary, const fs::path&) {
  return fmt::format("could not write game cache temp {}", temporary.string());
}
std::string cache_renaming_failed(const fs::path&, const fs::path& target) {
  return fmt::format("could not rename game cache into place {}", target.string());
}

}  // namespace

std::optional<uint64_t> universe_id_from(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("universeId");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> first_game_name_from(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return std::nullopt;
  const json& first = data->front();
  if (!first.is_object()) return std::nullopt;
  auto name = first.find("name");
  if (name == first.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<std::vector<CachedGame>> parse_cache(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool valid = doc.is_object();
  if (valid) {
    for (const auto& [key, value] : doc.items())
      valid = valid && (value.is_string() || value.is_object());
  }
  if (!valid) return std::nullopt;
  std::vector<CachedGame> entries;
  for (const auto& [key, value] : doc.items()) {
    auto place_id = parse_decimal<uint64_t>(key);
    if (!place_id) continue;
    CachedGame game{.place_id = *place_id};
    if (value.is_string()) {
      game.old_folder = value.get<std::string>();
    } else {
      const auto name = value.find("name");
      const auto old_folder = value.find("old_folder");
      if (name != value.end() && !name->is_string()) continue;
      if (old_folder != value.end() && !old_folder->is_string()) continue;
      if (name != value.end()) game.name = shown_name(name->get_ref<const std::string&>());
      if (old_folder != value.end()) game.old_folder = old_folder->get<std::string>();
      if (!game.name && game.old_folder.empty()) continue;
    }
    if (!is_old_slug(game.old_folder)) continue;
    entries.push_back(std::move(game));
  }
  return entries;
}

Result<std::string> loopback_base_url(std::string_view value) {
  auto parts = platform::parse_url(std::string(value));
  if (!parts) return fail("not a URL");
  if (parts->scheme != "http" && parts->scheme != "https") return fail("not an http(s) URL");
  if (parts->has_extra) return fail("only scheme, host and port may be given");
  if (!is_loopback_host(parts->host)) return fail("not a loopback host");
  std::string base = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) base += ":" + parts->port;
  return base;
}

std::optional<fs::path> persist_path() {
  auto cache = platform::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "zentrel" / "games-cache.json";
}

std::chrono::seconds retry_delay(uint32_t failures) {
  if (failures <= 1) return kFirstRetryDelay;
  const uint32_t doublings = failures - 1;
  if (doublings >= 16) return kMaxRetryDelay;
  return std::min(kMaxRetryDelay, kFirstRetryDelay * (1 << doublings));
}

GameNames::GameNames(std::optional<fs::path> cache_file,
                     std::shared_ptr<const zentrel::Clock> clock)
    : cache_file_(std::move(cache_file)), clock_(std::move(clock)) {}

GameNames::~GameNames() {
  std::jthread worker;
  {
    MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  worker.request_stop();  // wakes its wait
  worker.join();
}

void GameNames::load_persisted() {
  if (!cache_file_) return;
  auto text = read_whole_file(*cache_file_);
  if (!text) return;
  auto entries = parse_cache(*text);
  if (!entries) {
    spdlog::warn("ignoring corrupt game cache at {}", cache_file_->string());
    return;
  }
  const size_t count = entries->size();
  {
    MutexLock lock(mu_);
    for (CachedGame& game : *entries) {
      Entry& entry = entries_[game.place_id];
      entry.old_folder = std::move(game.old_folder);
      if (game.name) {
        entry.state = EntryState::kResolved;
        entry.name = std::move(*game.name);
      } else {
        // Only the old slug: looked up at the place's next sighting.
        entry.state = EntryState::kUnresolvable;
      }
    }
  }
  if (count > 0)
    spdlog::info("loaded {} persisted game name(s) from {}", count, cache_file_->string());
}

void GameNames::ensure_resolved(uint64_t place_id, std::optional<uint64_t> universe_id) {
  if (universe_id == 0u) universe_id.reset();
  bool queued = false;
  {
    MutexLock lock(mu_);
    auto [it, added] = entries_.try_emplace(place_id);  // new entries start in flight
    Entry& entry = it->second;
    if (!added &&
        (entry.state != EntryState::kUnresolvable || clock_->steady_now() < entry.retry_at))
      return;
    queued = queue_.size() < kMaxQueuedLookups;
    if (!queued) {
      // A flood of places: this one is looked up when next seen.
      if (added) entries_.erase(it);
    } else {
      entry.state = EntryState::kInFlight;
      queue_.push_back({place_id, universe_id});
      lookups_in_progress_.fetch_add(1);
      if (!worker_.joinable())
        worker_ = spawn_jthread([this](std::stop_token stop) { run_worker(std::move(stop)); });
    }
  }
  if (!queued) {
    spdlog::debug("game_resolver: lookup queue full; place {} not queued", place_id);
    return;
  }
  queued_.notify_one();
}

// The one lookup worker: places in the order they were queued, one at a
// time, until this object goes.
void GameNames::run_worker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Lookup wanted;
    {
      MutexLock lock(mu_);
      const bool ready = queued_.wait_for(mu_, stop, std::chrono::hours(1), [this] {
        mu_.assert_held();
        return !queue_.empty();
      });
      if (!ready) continue;
      wanted = queue_.front();
      queue_.pop_front();
    }
    lookup(wanted);
  }
}

void GameNames::lookup(const Lookup& wanted) {
  struct Done {
    std::atomic<size_t>& running;
    ~Done() { running.fetch_sub(1); }
  } done{lookups_in_progress_};
  const uint64_t place_id = wanted.place_id;
  std::optional<std::string> name =
      wanted.universe_id ? fetch_universe(*wanted.universe_id) : fetch(place_id);
  std::chrono::seconds retry_in{0};
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[place_id];
    if (name) {
      entry.state = EntryState::kResolved;
      entry.name = shown_name(*name);
    } else {
      entry.state = EntryState::kUnresolvable;
      if (entry.failures < UINT32_MAX) ++entry.failures;
      retry_in = retry_delay(entry.failures);
      entry.retry_at = clock_->steady_now() + retry_in;
    }
  }
  if (!name) {
    spdlog::warn("could not resolve place {} (offline? rate-limited?); next try in {}s or later",
                 place_id, retry_in.count());
    return;
  }
  spdlog::info("resolved place {} → {} ({:?})", place_id, slugify(*name), *name);
  persist_to_disk();
}

std::optional<std::string> GameNames::name_for(uint64_t place_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(place_id);
  if (it == entries_.end() || it->second.state != EntryState::kResolved) return std::nullopt;
  return it->second.name;
}

std::optional<std::string> GameNames::slug_for(uint64_t place_id) const {
  std::optional<std::string> name = name_for(place_id);
  if (!name) return std::nullopt;
  return slugify(*name);
}

std::optional<std::string> GameNames::old_folder_for(uint64_t place_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(place_id);
  if (it == entries_.end() || it->second.old_folder.empty()) return std::nullopt;
  return it->second.old_folder;
}

void GameNames::persist_to_disk() {
  if (!cache_file_) return;
  const fs::path& path = *cache_file_;
  MutexLock persist_lock(persist_mu_);
  json doc = json::object();
  {
    MutexLock lock(mu_);
    for (const auto& [place_id, entry] : entries_) {
      // An old folder name stays until its place is resolved again, and after.
      json member = json::object();
      if (entry.state == EntryState::kResolved) member["name"] = entry.name;
      if (!entry.old_folder.empty()) member["old_folder"] = entry.old_folder;
      if (!member.empty()) doc[std::to_string(place_id)] = std::move(member);
    }
  }
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);

  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  auto written = write_file_atomically(
      path, text, {.writing = cache_writing_failed, .renaming = cache_renaming_failed});
  if (!written) spdlog::warn("{}", written.error().chain());
}

std::optional<std::string> fetch(uint64_t place_id, std::chrono::milliseconds timeout) {
  const WebBases bases = web_bases();
  auto universe_body =
      http_get(fmt::format("{}/universes/v1/places/{}/universe", bases.places, place_id), timeout);
  if (!universe_body) return std::nullopt;
  auto universe_id = universe_id_from(*universe_body);
  if (!universe_id) return std::nullopt;
  return universe_name(bases, *universe_id, timeout);
}

std::optional<std::string> fetch_universe(uint64_t universe_id, std::chrono::milliseconds timeout) {
  return universe_name(web_bases(), universe_id, timeout);
}

std::optional<std::string> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  auto parts = platform::parse_url(url);
  auto body = platform::http_get({.url = url,
                                  .user_agent = std::string(kUserAgent),
                                  .timeout = timeout,
                                  .max_body_bytes = kMaxResponseBytes,
                                  .local_server = parts && is_loopback_host(parts->host)});
  if (body) return std::move(*body);
  if (body.error().stage == platform::HttpError::Stage::kRequest)
    spdlog::warn("game_resolver: GET {} failed: {}", url, body.error().detail);
  else
    spdlog::warn("game_resolver: reading body from {} failed: {}", url, body.error().detail);
  return std::nullopt;
}

}  // namespace zentrel::game_resolver
