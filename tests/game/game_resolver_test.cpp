#include "game/game_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/scripted_clock.h"
#include "support/test_support.h"

namespace zentrel::game_resolver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

std::string universe_target(uint64_t place) {
  return fmt::format("/universes/v1/places/{}/universe", place);
}
std::string games_target(uint64_t universe) {
  return fmt::format("/v1/games?universeIds={}", universe);
}

// Both web services on a loopback server, the cache file in a temporary
// configuration folder.
class ResolverTest : public ::testing::Test {
 protected:
  // No lookup may outlive the server and folders it uses.
  void TearDown() override {
    EXPECT_TRUE(testing::wait_until([&] { return names_.lookups_running() == 0; }));
  }
  void serve_game(uint64_t place, uint64_t universe, const std::string& name) {
    server_.set(universe_target(place), {.body = json{{"universeId", universe}}.dump()});
    server_.set(games_target(universe),
                {.body = json{{"data", {{{"id", universe}, {"name", name}}}}}.dump()});
  }
  bool wait_failed(uint64_t place) {
    return testing::wait_until([&] {
      return log_.contains(
          fmt::format("could not resolve place {} (offline? rate-limited?)", place));
    });
  }
  // True when `target` got more than `count` requests within a short while.
  bool more_requests(const std::string& target, size_t count) {
    return testing::wait_until([&] { return server_.request_count(target) > count; },
                               std::chrono::milliseconds(300));
  }
  // The cache file's object, or an empty object while it is absent or not JSON.
  json file_members() const {
    if (!fs::exists(cache_file())) return json::object();
    json doc = json::parse(testing::read_file(cache_file()), nullptr, false);
    return doc.is_object() ? doc : json::object();
  }
  fs::path cache_file() const { return config_.path() / "Zentrel" / "games-cache.json"; }
  std::vector<std::string> cache_folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_file().parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  HttpServer server_;
  TempDir config_;
  ScopedEnv base_env_{"ZENTREL_WEB_BASE_URL", server_.base_url()};
  LogCapture log_;
  GameNames names_{cache_file()};
};

TEST(Slug, Table) {
  const std::string japanese = "\u30dd\u30b1\u30e2\u30f3";  // ポケモン, three bytes each
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"Adopt Me!", "adopt-me"},
      {"  Tower of Hell [UPDATE]", "tower-of-hell-update"},
      // Latin letters with accents keep their base letter, in either form.
      {"Pok\u00e9mon Brick Bronze", "pokemon-brick-bronze"},
      {"Poke\u0301mon", "pokemon"},
      {"\u00c9COLE \u0141\u00f3d\u017a Stra\u00dfe \u0152uvre \u00c6gir",
       "ecole-lodz-strasse-oeuvre-aegir"},
      {"Caf\u00e9 Simulator 2", "cafe-simulator-2"},
      // Other scripts as they are, lower-cased where they have case.
      {japanese + "\u3000\u30d6\u30ea\u30c3\u30af\uff01", japanese + "-\u30d6\u30ea\u30c3\u30af"},
      {"\u0414\u043e\u043a\u0442\u043e\u0440 \u041a\u0422\u041e?",
       "\u0434\u043e\u043a\u0442\u043e\u0440-\u043a\u0442\u043e"},
      {"\u0645\u062f\u064a\u0646\u0629\u060c \u0627\u0644\u0623\u0644\u0639\u0627\u0628\u061f",
       "\u0645\u062f\u064a\u0646\u0629-\u0627\u0644\u0623\u0644\u0639\u0627\u0628"},
      {"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1",
       "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"},
      {"\uff34\uff4f\uff57\uff45\uff52\uff11", "tower1"},  // fullwidth
      {"BROOKHAVEN \U0001F3E1RP", "brookhaven-rp"},
      // Nothing to keep: no folder of its own (the clipper's place<id>).
      {"\U0001F3E1\U0001F525\u2764\uFE0F\U0001F468\u200D\U0001F469", ""},
      {"", ""},
      {"!!!", ""},
      {"..", ""},
      {".", ""},
      {"../../etc/passwd", "etc-passwd"},
      {"a/b\\c\td\ne\x7f"
       "f",
       "a-b-c-d-e-f"},
      {"bad \xff\xfe bytes", "bad-bytes"},
      {"a__--  b", "a-b"},
      // A length cap in bytes, at a character boundary, never ending on "-".
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = slugify(c.name);
    EXPECT_EQ(slug, c.slug);
    EXPECT_TRUE(folder_slug::is_slug(slug));
  }
  std::string long_japanese;
  for (int i = 0; i < 10; ++i) long_japanese += japanese;  // 120 bytes
  const std::string cut = slugify(long_japanese);
  EXPECT_EQ(cut.size(), 78u);  // 26 whole characters
  EXPECT_EQ(cut, long_japanese.substr(0, 78));
  for (const std::string& bad : std::vector<std::string>{
           ".", "..", "a/b", "-a", "a-", "a--b", "A", "a b", "\xff", "a\n", std::string(81, 'a')})
    EXPECT_FALSE(folder_slug::is_slug(bad)) << bad;
}

TEST(LoopbackOverride, OnlyLoopbackHostsAreAccepted) {
  struct Case {
    std::string value;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.8.7:1/", "http://127.9.8.7:1"},
      {"https://localhost:99", "https://localhost:99"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"http://example.com:8080", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@example.com", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:8080/prefix", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
  };
  for (const auto& c : cases) {
    auto base = loopback_base_url(c.value);
    if (c.base)
      EXPECT_EQ(base ? *base : "refused: " + base.error().chain(), *c.base) << c.value;
    else
      EXPECT_FALSE(base.has_value()) << c.value << " gave " << *base;
  }
}

TEST_F(ResolverTest, ResolvesOncePersistsAndSendsTheUserAgent) {
  serve_game(1818, 77, "Crossroads");
  names_.ensure_resolved(1818);
  names_.ensure_resolved(1818);  // a second sighting before the first lookup ends
  ASSERT_TRUE(testing::wait_until([&] { return names_.slug_for(1818) == "crossroads"; }));
  names_.ensure_resolved(1818);
  EXPECT_FALSE(more_requests(universe_target(1818), 1));

  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(cache_file()); }));
  EXPECT_EQ(testing::read_file(cache_file()),
            "{\n  \"1818\": {\n    \"name\": \"Crossroads\"\n  }\n}");
  EXPECT_EQ(names_.name_for(1818), "Crossroads");
  EXPECT_EQ(cache_folder_names(), std::vector<std::string>{"games-cache.json"});
  EXPECT_TRUE(log_.contains("INFO resolved place 1818 \u2192 crossroads (\"Crossroads\")"));
  EXPECT_EQ(server_.request_count(games_target(77)), 1u);
  EXPECT_EQ(server_.last_user_agent(), "Zentrel/1.0.1 (Linux)");
}

TEST_F(ResolverTest, BadAnswersLeaveThePlaceUnresolved) {
  struct Case {
    uint64_t place;
    HttpServer::Response universe;
    HttpServer::Response games;
  } cases[] = {
      {201, {.body = R"({"universeId": 5.5})"}, {}},
      {202, {.body = R"({"universeId": 5.0})"}, {}},
      {203, {.body = R"({"universeId": -5})"}, {}},
      {204, {.body = R"({"universeId": 18446744073709551616})"}, {}},
      {205, {.body = R"({"universeId": "5"})"}, {}},
      {206, {.body = R"({"id": 5})"}, {}},
      {207, {.body = "not json"}, {}},
      {208, {.status = 404, .body = R"({"universeId": 5})"}, {}},
      {209, {.body = R"({"universeId": 5})"}, {.body = R"({"data": []})"}},
      {210, {.body = R"({"universeId": 5})"}, {.body = R"({"data": [{"name": 7}]})"}},
      {211,
       {.body = R"({"universeId": 5})"},
       {.status = 500, .body = R"({"data": [{"name": "x"}]})"}},
  };
  for (const auto& c : cases) {
    server_.set(universe_target(c.place), c.universe);
    server_.set(games_target(5), c.games);
    names_.ensure_resolved(c.place);
    ASSERT_TRUE(wait_failed(c.place)) << c.place;
    EXPECT_EQ(names_.slug_for(c.place), std::nullopt) << c.place;
  }
  EXPECT_TRUE(log_.contains(fmt::format("WARN game_resolver: GET {}{} failed: HTTP status 404",
                                        server_.base_url(), universe_target(208))));

  // No retry before the place's pause, even once the service answers.
  serve_game(208, 6, "Fixed");
  names_.ensure_resolved(208);
  EXPECT_FALSE(more_requests(universe_target(208), 1));
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A universe from the game client's log spares the place → universe
// request; the name is cached and kept in the file by place all the same.
TEST_F(ResolverTest, AKnownUniverseAsksOnlyForItsName) {
  struct Case {
    uint64_t place;
    std::optional<uint64_t> universe;  // as the caller knows it
    HttpServer::Response games;        // the answer for universe 70 + place % 10
    std::optional<std::string> slug;
    size_t universe_requests;
  };
  const std::string adopt_me = R"({"data": [{"name": "Adopt Me!"}]})";
  const Case cases[] = {
      {1001, 71, {.body = adopt_me}, "adopt-me", 0},
      {1002, std::nullopt, {.body = adopt_me}, "adopt-me", 1},
      {1003, 0, {.body = adopt_me}, "adopt-me", 1},  // 0 names no universe
      {1004, 74, {.status = 500, .body = adopt_me}, std::nullopt, 0},
      {1005, 75, {.body = R"({"data": []})"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const uint64_t universe = 70 + c.place % 10;
    server_.set(universe_target(c.place), {.body = json{{"universeId", universe}}.dump()});
    server_.set(games_target(universe), c.games);
    if (c.universe)
      names_.ensure_resolved(c.place, *c.universe);
    else
      names_.ensure_resolved(c.place);
    if (c.slug)
      ASSERT_TRUE(testing::wait_until([&] { return names_.slug_for(c.place) == c.slug; }));
    else
      ASSERT_TRUE(wait_failed(c.place));
    ASSERT_TRUE(testing::wait_until([&] { return names_.lookups_running() == 0; }));
    EXPECT_EQ(names_.slug_for(c.place), c.slug);
    EXPECT_EQ(server_.request_count(universe_target(c.place)), c.universe_requests);
    EXPECT_EQ(server_.request_count(games_target(universe)), 1u);
    EXPECT_EQ(file_members().contains(std::to_string(c.place)), c.slug.has_value());
  }
}

// A place already being looked up without its universe keeps that lookup.
TEST_F(ResolverTest, AUniverseForAPlaceUnderWayChangesNothing) {
  serve_game(1101, 81, "Natural Disaster Survival");
  server_.set(universe_target(1101),
              {.body = R"({"universeId": 81})", .delay = std::chrono::milliseconds(300)});
  server_.set(games_target(99), {.body = R"({"data": [{"name": "Other"}]})"});
  names_.ensure_resolved(1101);
  ASSERT_TRUE(
      testing::wait_until([&] { return server_.request_count(universe_target(1101)) > 0; }));
  names_.ensure_resolved(1101, 99);
  ASSERT_TRUE(
      testing::wait_until([&] { return names_.slug_for(1101) == "natural-disaster-survival"; }));
  EXPECT_FALSE(more_requests(games_target(99), 0));
  EXPECT_EQ(server_.request_count(universe_target(1101)), 1u);
}

TEST_F(ResolverTest, SlowAnswerTimesOut) {
  server_.set(universe_target(301),
              {.body = R"({"universeId": 9})", .delay = std::chrono::seconds(3)});
  EXPECT_EQ(fetch(301, std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_TRUE(log_.contains(fmt::format("WARN game_resolver: GET {}{} failed: ", server_.base_url(),
                                        universe_target(301))));
}

TEST_F(ResolverTest, HugeAnswerIsRefused) {
  // Valid JSON behind 2 MiB of white space: only the size bound stops it.
  server_.set(universe_target(401), {.body = std::string(2 << 20, ' ') + R"({"universeId": 9})"});
  server_.set(games_target(9), {.body = R"({"data": [{"name": "Big"}]})"});
  EXPECT_EQ(fetch(401), std::nullopt);
  EXPECT_TRUE(log_.contains(fmt::format("WARN game_resolver: reading body from {}{} failed: ",
                                        server_.base_url(), universe_target(401))));
}

TEST_F(ResolverTest, PlainHttpOnlyToLoopback) {
  // TEST-NET address: refused before any connection is tried.
  EXPECT_EQ(http_get("http://192.0.2.1/x", std::chrono::milliseconds(1000)), std::nullopt);
  EXPECT_TRUE(log_.contains("WARN game_resolver: GET http://192.0.2.1/x failed: "));
}

TEST_F(ResolverTest, LoadSkipsMembersThatAreNotPlacesOrSlugs) {
  testing::write_file(cache_file(), R"({"abc": {"name": "x"}, "+12": {"name": "Plus"},
      "1818": {"name": "Crossroads"}, "99999999999999999999": {"name": "big"},
      "7": {"name": "Seven", "old_folder": "../../etc"}, "8": {"name": ""}, "9": {"name": 9},
      "10": {}, "11": {"name": "Line\nbreak"}})");
  names_.load_persisted();
  EXPECT_EQ(names_.name_for(1818), "Crossroads");
  EXPECT_EQ(names_.slug_for(1818), "crossroads");
  EXPECT_EQ(names_.name_for(12), "Plus");
  EXPECT_EQ(names_.slug_for(8), "");
  EXPECT_EQ(names_.name_for(11), "Line break");
  for (uint64_t left_out : {7, 9, 10}) EXPECT_EQ(names_.name_for(left_out), std::nullopt);
  EXPECT_TRUE(log_.contains(
      fmt::format("INFO loaded 4 persisted game name(s) from {}", cache_file().string())));

  // Loaded places are never looked up.
  names_.ensure_resolved(1818);
  EXPECT_FALSE(more_requests(universe_target(1818), 0));
}

// A slug an earlier version kept stays the place's old folder name, and the
// place is looked up once to learn its name; both then stay in the file.
TEST_F(ResolverTest, AnOldSlugIsKeptAndItsNameLookedUp) {
  testing::write_file(cache_file(), R"({"1818": "crossroads", "2": "pok-mon-brick-bronze",
      "7": "../../etc", "8": ""})");
  names_.load_persisted();
  EXPECT_EQ(names_.old_folder_for(2), "pok-mon-brick-bronze");
  EXPECT_EQ(names_.name_for(2), std::nullopt);
  EXPECT_EQ(names_.old_folder_for(7), std::nullopt);
  EXPECT_EQ(names_.old_folder_for(8), std::nullopt);

  serve_game(2, 20, "Pok\u00e9mon Brick Bronze");
  names_.ensure_resolved(2);
  ASSERT_TRUE(
      testing::wait_until([&] { return names_.name_for(2) == "Pok\u00e9mon Brick Bronze"; }));
  EXPECT_EQ(names_.slug_for(2), "pokemon-brick-bronze");
  EXPECT_EQ(names_.old_folder_for(2), "pok-mon-brick-bronze");
  ASSERT_TRUE(testing::wait_until([&] { return names_.lookups_running() == 0; }));
  const json members = file_members();
  EXPECT_EQ(members.value("2", json()),
            (json{{"name", "Pok\u00e9mon Brick Bronze"}, {"old_folder", "pok-mon-brick-bronze"}}));
  // Not looked up yet, and kept all the same.
  EXPECT_EQ(members.value("1818", json()), (json{{"old_folder", "crossroads"}}));

  GameNames again(cache_file());
  again.load_persisted();
  EXPECT_EQ(again.name_for(2), "Pok\u00e9mon Brick Bronze");
  EXPECT_EQ(again.old_folder_for(2), "pok-mon-brick-bronze");
  EXPECT_EQ(again.old_folder_for(1818), "crossroads");
}

TEST_F(ResolverTest, CorruptCacheIsIgnoredThenReplacedByTheNextLookup) {
  for (const std::string text : {"not json {", "[]", R"({"1": "one", "2": 2})"}) {
    testing::write_file(cache_file(), text);
    names_.load_persisted();
    EXPECT_EQ(names_.slug_for(1), std::nullopt) << text;
  }
  EXPECT_EQ(log_.matching("WARN ignoring corrupt game cache at " + cache_file().string()).size(),
            3u);
  EXPECT_EQ(testing::read_file(cache_file()), R"({"1": "one", "2": 2})");

  serve_game(501, 50, "Work at a Pizza Place");
  names_.ensure_resolved(501);
  ASSERT_TRUE(testing::wait_until([&] {
    return file_members().value("501", json()) == json{{"name", "Work at a Pizza Place"}};
  }));
}

TEST_F(ResolverTest, ConcurrentLookupsLeaveOneWholeFileWithEveryPlace) {
  json expected = json::object();
  for (uint64_t place = 601; place <= 612; ++place) {
    serve_game(place, place + 1000, fmt::format("Game {}", place));
    expected[std::to_string(place)] = json{{"name", fmt::format("Game {}", place)}};
  }
  for (uint64_t place = 601; place <= 612; ++place) names_.ensure_resolved(place);
  // Every place ends up in the file, whichever write came last.
  ASSERT_TRUE(testing::wait_until([&] {
    json members = file_members();
    for (const auto& [place, entry] : expected.items())
      if (members.value(place, json()) != entry) return false;
    return true;
  }));
  EXPECT_TRUE(testing::wait_until(
      [&] { return cache_folder_names() == std::vector<std::string>{"games-cache.json"}; }));
}

// A failed place is looked up again at a sighting after its pause, and the
// pause doubles with each failure.
TEST_F(ResolverTest, FailedPlaceIsLookedUpAgainOnlyAfterItsPause) {
  auto clock = std::make_shared<testing::ScriptedClock>();
  GameNames names(cache_file(), clock);
  const uint64_t place = 801;  // unknown to the server: 404
  size_t requests = 0;
  for (auto pause : {kFirstRetryDelay, 2 * kFirstRetryDelay}) {
    SCOPED_TRACE(pause.count());
    names.ensure_resolved(place);
    ASSERT_TRUE(testing::wait_until(
        [&] { return server_.request_count(universe_target(place)) > requests; }));
    ++requests;
    ASSERT_TRUE(testing::wait_until([&] { return names.lookups_running() == 0; }));
    clock->advance(pause - std::chrono::seconds(1));
    names.ensure_resolved(place);
    EXPECT_FALSE(more_requests(universe_target(place), requests)) << "asked again too early";
    clock->advance(std::chrono::seconds(1));
  }
  serve_game(place, 81, "Back Online");
  names.ensure_resolved(place);
  EXPECT_TRUE(testing::wait_until([&] { return names.slug_for(place) == "back-online"; }));
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(); }
  // Connections waiting on it are reset; later ones refused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

size_t thread_count() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// 20,000 new places against a server that never answers: one worker, a
// bounded queue, and everything drains once the server goes.
TEST_F(ResolverTest, FloodOfPlacesAgainstASilentServerStaysBounded) {
  SilentServer silent;
  ScopedEnv base("ZENTREL_WEB_BASE_URL", silent.base_url());
  const size_t threads_before = thread_count();
  size_t most_threads = threads_before;
  size_t most_running = 0;
  for (uint64_t place = 900'000; place < 920'000; ++place) {
    names_.ensure_resolved(place);
    if (place % 1000 == 0) most_threads = std::max(most_threads, thread_count());
    most_running = std::max(most_running, names_.lookups_running());
  }
  EXPECT_LE(most_threads, threads_before + 1) << "one lookup worker at most";
  EXPECT_LE(most_running, kMaxQueuedLookups + 1);
  silent.close();
  EXPECT_TRUE(
      testing::wait_until([&] { return names_.lookups_running() == 0; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zentrel::game_resolver
