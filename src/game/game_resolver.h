// Place number → the game's name ("Adopt Me!") and its folder-name slug
// ("adopt-me", game/folder_slug.h).
//
// Names come from two public web requests (place → universe, universe → game
// details), made by one lookup worker thread from a bounded queue of places.
// When the caller already knows the place's universe (the game client's log
// names it on joining), only the second request is made.
// Answers live in the cache of a GameNames (the App's, in the program);
// successful ones are also kept in games-cache.json in the cache folder so
// later runs know them at once. Callers never wait for the network:
// name_for and slug_for answer from the cache only.
//
// Earlier versions kept only the slug, made by a rule that dropped every
// letter outside ASCII ("pok-mon-brick-bronze"). Such an entry is kept as
// the place's old folder name, so the clipper can go on using a folder
// written by that rule; the place is looked up again to learn its name.
//
// All functions are thread-safe. Nothing here takes the SessionLog lock
// (which may be held by callers of ensure_resolved).
//
// Development and tests can point both web services at a local server with
// ZENTREL_WEB_BASE_URL ("http://127.0.0.1:8080"): it replaces scheme and host
// of both endpoints and is honoured only when it names a loopback host
// (127.0.0.0/8, localhost, [::1]); any other value is ignored with a WARN line.
// Plain http is accepted only for loopback hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/version.h"
#include "game/folder_slug.h"

namespace zentrel::game_resolver {

// Overall limit on one web request.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
// Larger answers are treated as failed reads.
inline constexpr size_t kMaxResponseBytes = 1 << 20;
inline constexpr std::string_view kUserAgent = "Zentrel/1.0.1 (Linux)";
static_assert(kUserAgent.substr(8).starts_with(kVersion), "the user agent names the version");
// Longer names are cut (a game's name on the site is far shorter).
inline constexpr size_t kMaxNameBytes = 200;
// The longest slug the earlier rule made.
inline constexpr size_t kMaxOldSlugChars = 40;
// Places waiting for the lookup worker at most; more are not queued.
inline constexpr size_t kMaxQueuedLookups = 32;
// A place whose lookup failed is looked up again at its next sighting after
// this, doubling with each failure up to kMaxRetryDelay.
inline constexpr std::chrono::seconds kFirstRetryDelay{30};
inline constexpr std::chrono::seconds kMaxRetryDelay{3600};

// The pause after a place's `failures`-th failed lookup before it may be
// looked up again: kFirstRetryDelay, doubling, at most kMaxRetryDelay.
std::chrono::seconds retry_delay(uint32_t failures);

// The game names the program knows: the cache of place → name, its file and
// the one lookup worker, which this object owns (an std::jthread stopped and
// joined when it goes; a lookup under way is waited for). The App holds the
// program's. Thread-safe; the cache lock is never held during network or
// disk work.
class GameNames {
 public:
  // `cache_file` is games-cache.json (none: nothing is kept across runs);
  // `clock` times the retry pauses.
  explicit GameNames(std::optional<std::filesystem::path> cache_file,
                     std::shared_ptr<const zentrel::Clock> clock = system_clock());
  ~GameNames();
  GameNames(const GameNames&) = delete;
  GameNames& operator=(const GameNames&) = delete;

  // Fills the cache from games-cache.json. Called once at start-up, before
  // the session-log follower starts. A missing or unreadable file is silent;
  // a corrupt one is ignored with a WARN line and left alone.
  void load_persisted() EXCLUDES(mu_);

  // Queues a lookup of `place_id` for the lookup worker (starting it on
  // first use) unless the place is resolved, already queued or under way, or
  // failed and its retry_delay() has not passed; returns at once. With
  // `universe_id`, the universe the place belongs to, the lookup asks only
  // for that universe's name (fetch_universe); without one, or with 0, which
  // names no universe, it makes both requests (fetch). A place queued or
  // under way keeps the lookup it has. With kMaxQueuedLookups places waiting,
  // the place is not queued (its next sighting asks again). Ends the process
  // if the worker cannot start.
  void ensure_resolved(uint64_t place_id, std::optional<uint64_t> universe_id = std::nullopt)
      EXCLUDES(mu_);

  // Lookups queued or under way; a lookup counts until its cache file write
  // is done. Lets an orderly shutdown (and tests) wait for them.
  size_t lookups_running() const { return lookups_in_progress_.load(); }

  // The game's name when the place is resolved, otherwise nothing.
  std::optional<std::string> name_for(uint64_t place_id) const EXCLUDES(mu_);
  // The slug of that name (possibly empty), otherwise nothing.
  std::optional<std::string> slug_for(uint64_t place_id) const EXCLUDES(mu_);
  // The folder name an earlier version kept for the place, when it kept one
  // that names a folder (not empty).
  std::optional<std::string> old_folder_for(uint64_t place_id) const EXCLUDES(mu_);

  // Writes every resolved entry to games-cache.json through a temporary file
  // beside it and one rename. Concurrent calls are serialised, and each
  // writes a snapshot taken after the previous write, so the file always
  // ends up whole and holding the newest entries. Failures are logged at WARN.
  void persist_to_disk() EXCLUDES(mu_, persist_mu_);

 private:
  enum class EntryState { kInFlight, kResolved, kUnresolvable };
  struct Entry {
    EntryState state = EntryState::kInFlight;
    std::string name;        // meaningful when resolved
    std::string old_folder;  // the earlier version's slug; empty: none
    // Failed lookups of this place so far, and when it may be looked up
    // again (meaningful when unresolvable).
    uint32_t failures = 0;
    zentrel::Clock::SteadyTime retry_at{};
  };

  // One place waiting for the worker, and its universe when known.
  struct Lookup {
    uint64_t place_id = 0;
    std::optional<uint64_t> universe_id;
  };

  void lookup(const Lookup& wanted) EXCLUDES(mu_);
  void run_worker(std::stop_token stop) EXCLUDES(mu_);

  // Constant after construction.
  const std::optional<std::filesystem::path> cache_file_;
  const std::shared_ptr<const zentrel::Clock> clock_;

  // Serialises writers of games-cache.json; taken before mu_.
  Mutex persist_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  // Places waiting for the lookup worker, oldest first; their entries are
  // in flight.
  std::deque<Lookup> queue_ GUARDED_BY(mu_);
  CondVar queued_;
  // Queued lookups plus the one under way.
  std::atomic<size_t> lookups_in_progress_{0};
  // Started on the first lookup; declared last, so it is stopped and joined
  // before the state it uses goes.
  std::jthread worker_ GUARDED_BY(mu_);
};

// {cache_dir}/zentrel/games-cache.json ($XDG_CACHE_HOME, else ~/.cache);
// nothing without a cache folder.
std::optional<std::filesystem::path> persist_path();

// The game's name for `place_id` from the two web requests, or nothing on
// any network, HTTP or JSON failure. Blocks for up to two request time-outs.
std::optional<std::string> fetch(uint64_t place_id,
                                 std::chrono::milliseconds timeout = kRequestTimeout);

// The name of the game of universe `universe_id` from the games request
// alone, or nothing on any network, HTTP or JSON failure. Blocks for up to
// one request time-out.
std::optional<std::string> fetch_universe(uint64_t universe_id,
                                          std::chrono::milliseconds timeout = kRequestTimeout);

// GETs `url` with a fresh client (no connection reuse), certificate and host
// verification on, HTTPS only (plain http only to loopback hosts), and an
// overall time limit. Returns the body, or nothing after a WARN line on a
// transport failure, a time-out, a status of 400 or more, or an answer over
// kMaxResponseBytes.
std::optional<std::string> http_get(const std::string& url,
                                    std::chrono::milliseconds timeout = kRequestTimeout);

// The value of ZENTREL_WEB_BASE_URL as "scheme://host[:port]" when it is an
// http or https URL of a loopback host with nothing after the port; otherwise
// why it is refused.
Result<std::string> loopback_base_url(std::string_view value);

// The slug of a game name (game/folder_slug.h).
using folder_slug::slugify;

// The universe number of a place → universe answer ({"universeId": N}), or
// nothing when the text is not JSON of that shape.
std::optional<uint64_t> universe_id_from(const std::string& body);

// The name of the first game of a games answer ({"data": [{"name": ...}]}),
// or nothing when the text is not JSON of that shape.
std::optional<std::string> first_game_name_from(const std::string& body);

// One place of games-cache.json: {"name": N} (with "old_folder": F when an
// earlier version named its folder F), or, as earlier versions wrote it, the
// old slug alone as a string.
struct CachedGame {
  uint64_t place_id = 0;
  std::optional<std::string> name;
  std::string old_folder;  // empty: none
  bool operator==(const CachedGame&) const = default;
};

// The entries of games-cache.json text (a JSON object of place number →
// entry): nothing when it is not such an object; entries whose key is not a
// place number, whose name is not a string, or whose old folder is not one
// the earlier rule could make ([a-z0-9-], at most kMaxOldSlugChars) are left
// out.
std::optional<std::vector<CachedGame>> parse_cache(const std::string& text);

}  // namespace zentrel::game_resolver
