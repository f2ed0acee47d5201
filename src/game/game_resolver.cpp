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
#include "platform/folders.h"
#include "platform/http.h"

namespace zentrel::game_resolver {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only what slugify can produce is accepted from the file: the slug becomes
// a folder name, so a hand-edited value must not carry "/" or "..".
bool is_valid_slug(std::string_view slug) {
  if (slug.size() > kMaxSlugChars) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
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

// The games request of one universe and the slug of its answer.
std::optional<std::string> universe_slug(const WebBases& bases, uint64_t universe_id,
                                         std::chrono::milliseconds timeout) {
  auto games_body =
      http_get(fmt::format("{}/v1/games?universeIds={}", bases.games, universe_id), timeout);
  if (!games_body) return std::nullopt;
  auto name = first_game_name_from(*games_body);
  if (!name) return std::nullopt;
  return slugify(*name);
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

std::optional<std::vector<std::pair<uint64_t, std::string>>> parse_cache(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool valid = doc.is_object();
  if (valid) {
    for (const auto& [name, value] : doc.items()) valid = valid && value.is_string();
  }
  if (!valid) return std::nullopt;
  std::vector<std::pair<uint64_t, std::string>> entries;
  for (const auto& [name, value] : doc.items()) {
    auto place_id = parse_decimal<uint64_t>(name);
    const auto& slug = value.get_ref<const std::string&>();
    if (!place_id || !is_valid_slug(slug)) continue;
    entries.emplace_back(*place_id, slug);
  }
  return entries;
}

std::string slugify(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else if (!slug.empty() && slug.back() != '-') {
      // Each byte of a multi-byte character lands here too; runs collapse.
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > kMaxSlugChars) slug.resize(kMaxSlugChars);
  return slug;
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
    for (auto& [place_id, slug] : *entries)
      entries_[place_id] = Entry{EntryState::kResolved, std::move(slug)};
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
  std::optional<std::string> slug =
      wanted.universe_id ? fetch_universe(*wanted.universe_id) : fetch(place_id);
  std::chrono::seconds retry_in{0};
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[place_id];
    if (slug) {
      entry.state = EntryState::kResolved;
      entry.slug = *slug;
    } else {
      entry.state = EntryState::kUnresolvable;
      if (entry.failures < UINT32_MAX) ++entry.failures;
      retry_in = retry_delay(entry.failures);
      entry.retry_at = clock_->steady_now() + retry_in;
    }
  }
  if (!slug) {
    spdlog::warn("could not resolve place {} (offline? rate-limited?); next try in {}s or later",
                 place_id, retry_in.count());
    return;
  }
  spdlog::info("resolved place {} → {}", place_id, *slug);
  persist_to_disk();
}

std::optional<std::string> GameNames::slug_for(uint64_t place_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(place_id);
  if (it == entries_.end() || it->second.state != EntryState::kResolved) return std::nullopt;
  return it->second.slug;
}

void GameNames::persist_to_disk() {
  if (!cache_file_) return;
  const fs::path& path = *cache_file_;
  MutexLock persist_lock(persist_mu_);
  json doc = json::object();
  {
    MutexLock lock(mu_);
    for (const auto& [place_id, entry] : entries_)
      if (entry.state == EntryState::kResolved) doc[std::to_string(place_id)] = entry.slug;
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
  return universe_slug(bases, *universe_id, timeout);
}

std::optional<std::string> fetch_universe(uint64_t universe_id, std::chrono::milliseconds timeout) {
  return universe_slug(web_bases(), universe_id, timeout);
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
