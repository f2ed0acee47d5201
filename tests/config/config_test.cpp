#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A file with just the required keys.
std::string required_keys(uint32_t buffer = 60, uint32_t short_clip = 30, uint32_t long_clip = 60) {
  return fmt::format(
      "output_dir = \"/clips\"\nbuffer_seconds = {}\nshort_clip_seconds = {}\n"
      "long_clip_seconds = {}\nalso_vertical = false\n",
      buffer, short_clip, long_clip);
}

// The keys of a written config.toml, in file order.
std::vector<std::string> keys_in_order(const fs::path& file) {
  std::vector<std::string> keys;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(" = ")));
  return keys;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives `path` a modification time of its own, so tests never depend on
// how fine the file system's clock is.
void set_mtime(const fs::path& path, int64_t seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + seconds, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const std::vector<std::string> kDeclaredKeys = {"output_dir",
                                                "buffer_seconds",
                                                "short_clip_seconds",
                                                "long_clip_seconds",
                                                "also_vertical",
                                                "record_audio",
                                                "crop_to_roblox_window",
                                                "capture_method",
                                                "exclude_window_titlebar",
                                                "seen_onboarding",
                                                "start_at_login",
                                                "output_dir_bookmark",
                                                "short_clip_hotkey",
                                                "long_clip_hotkey",
                                                "tag_server_details",
                                                "status_banners",
                                                "encoder",
                                                "video_bitrate_kbps",
                                                "frame_rate",
                                                "max_height"};

class ConfigTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return tmp_.path() / ".config" / "Zentrel"; }
  fs::path config_file() const { return config_dir() / "config.toml"; }
  const fs::path& home() const { return tmp_.path(); }
  const ConfigStore& store() const { return store_; }

 private:
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path().string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  const ConfigStore store_{config_path()};  // ~/.config/Zentrel/config.toml
};

TEST_F(ConfigTest, FirstLaunchWritesTheDefaultsAndCreatesTheOutputFolder) {
  auto loaded = store().load_or_default();
  ASSERT_TRUE(loaded) << loaded.error().chain();

  const fs::path clips = home() / "Videos" / "Roblox Clips";
  EXPECT_EQ(loaded->output_dir, clips);
  EXPECT_EQ(*loaded, Config::defaults());
  EXPECT_EQ(loaded->short_clip_hotkey, KeyCombo::function_key(10));
  EXPECT_EQ(loaded->long_clip_hotkey, KeyCombo::function_key(9));
  EXPECT_TRUE(fs::is_directory(clips));
  EXPECT_TRUE(fs::is_empty(clips));

  std::vector<std::string> without_bookmark = kDeclaredKeys;
  std::erase(without_bookmark, "output_dir_bookmark");
  EXPECT_THAT(keys_in_order(config_file()), ElementsAreArray(without_bookmark));
  EXPECT_THAT(names_in(config_dir()), ElementsAre("config.toml"));
  auto reread = parse_config(read_file(config_file()));
  ASSERT_TRUE(reread) << reread.error().chain();
  EXPECT_EQ(*reread, *loaded);
}

TEST_F(ConfigTest, LengthsAreClampedInOrderAndNeverWrittenBack) {
  struct Case {
    uint32_t buffer, short_clip, long_clip;
    uint32_t want_buffer, want_short, want_long;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {10, 20, 25, 30, 20, 25, {"INFO config: buffer_seconds=10 clamped to 30"}},
      {600,
       200,
       2,
       180,
       180,
       5,
       {"INFO config: buffer_seconds=600 clamped to 180",
        "INFO config: short_clip_seconds=200 clamped to 180",
        "INFO config: long_clip_seconds=2 clamped to 5"}},
      // The clip maximum is the clamped buffer, not the value read.
      {45, 30, 60, 45, 30, 45, {"INFO config: long_clip_seconds=60 clamped to 45"}},
      {5,
       60,
       60,
       30,
       30,
       30,
       {"INFO config: buffer_seconds=5 clamped to 30",
        "INFO config: short_clip_seconds=60 clamped to 30",
        "INFO config: long_clip_seconds=60 clamped to 30"}},
      {4294967295u,
       0,
       4294967295u,
       180,
       5,
       180,
       {"INFO config: buffer_seconds=4294967295 clamped to 180",
        "INFO config: short_clip_seconds=0 clamped to 5",
        "INFO config: long_clip_seconds=4294967295 clamped to 180"}},
      {30, 5, 30, 30, 5, 30, {}},
      {180, 180, 180, 180, 180, 180, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.buffer, c.short_clip, c.long_clip));
    const std::string text = required_keys(c.buffer, c.short_clip, c.long_clip);
    write_file(config_file(), text);
    LogCapture log;
    auto loaded = store().load_or_default();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->buffer_seconds, c.want_buffer);
    EXPECT_EQ(loaded->short_clip_seconds, c.want_short);
    EXPECT_EQ(loaded->long_clip_seconds, c.want_long);
    EXPECT_EQ(log.matching("config: "), c.lines);
    EXPECT_EQ(read_file(config_file()), text);
  }
}

// A file without the video keys records as every earlier version did; odd
// values come back to the nearest the program is made for.
TEST_F(ConfigTest, VideoKeysDefaultAsBeforeAndClampToWhatRecordingTakes) {
  struct Case {
    std::string lines;
    EncoderPreference encoder;
    uint32_t kbps, fps, height;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"", EncoderPreference::kAuto, 16000, 60, 0, {}},
      {"encoder = \"software\"\nvideo_bitrate_kbps = 8000\nframe_rate = 30\nmax_height = 1080\n",
       EncoderPreference::kSoftware,
       8000,
       30,
       1080,
       {}},
      {"video_bitrate_kbps = 500\nframe_rate = 24\nmax_height = 100\n",
       EncoderPreference::kAuto,
       2000,
       30,
       360,
       {"INFO config: video_bitrate_kbps=500 clamped to 2000",
        "INFO config: max_height=100 clamped to 360", "INFO config: frame_rate=24 clamped to 30"}},
      {"video_bitrate_kbps = 900000\nframe_rate = 45\nmax_height = 9000\n",
       EncoderPreference::kAuto,
       100000,
       60,
       4320,
       {"INFO config: video_bitrate_kbps=900000 clamped to 100000",
        "INFO config: max_height=9000 clamped to 4320",
        "INFO config: frame_rate=45 clamped to 60"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    write_file(config_file(), required_keys(60, 30, 60) + c.lines);
    LogCapture log;
    auto loaded = store().load_or_default();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->encoder, c.encoder);
    EXPECT_EQ(loaded->video_bitrate_kbps, c.kbps);
    EXPECT_EQ(loaded->frame_rate, c.fps);
    EXPECT_EQ(loaded->max_height, c.height);
    EXPECT_EQ(log.matching("config: "), c.log);
  }
}

// Each key is read once, as the file names it, and written back in one
// spelling; text that names no usable combination stands for F10 with one
// WARN line saying why.
TEST(ConfigHotkeys, CombinationsAreReadWrittenBackAndBadTextMeansF10) {
  using K = KeyCombo;
  struct Case {
    const char* toml_text;  // as written between the quotes
    KeyCombo key;
    const char* written;  // how config_to_toml writes it
    const char* warning;  // nullptr: no fallback line
  };
  const KeyCombo f10 = K::function_key(10);
  const Case cases[] = {
      {"F1", K::function_key(1), "F1", nullptr},
      {"F9", K::function_key(9), "F9", nullptr},
      {"f9", K::function_key(9), "F9", nullptr},
      {"F12", K::function_key(12), "F12", nullptr},
      {" f7 ", K::function_key(7), "F7", nullptr},
      {"\\tf10\\n", f10, "F10", nullptr},
      {"Alt+F10", K::function_key(10, K::kAlt), "Alt+F10", nullptr},
      {" ctrl+f10 ", K::function_key(10, K::kCtrl), "Ctrl+F10", nullptr},
      {"Shift + Alt + Ctrl + F5", K::function_key(5, K::kCtrl | K::kAlt | K::kShift),
       "Ctrl+Alt+Shift+F5", nullptr},
      {"SUPER+F2", K::function_key(2, K::kSuper), "Super+F2", nullptr},
      {"Control+k", K::character('K', K::kCtrl), "Ctrl+K", nullptr},
      {"Logo+Shift+7", K::character('7', K::kShift | K::kSuper), "Shift+Super+7", nullptr},
      {"Meta+z", K::character('Z', K::kSuper), "Super+Z", nullptr},
      {"F13", f10, "F10", "hotkey: unknown key 'F13', falling back to F10"},
      {"F0", f10, "F10", "hotkey: unknown key 'F0', falling back to F10"},
      {"F01", f10, "F10", "hotkey: unknown key 'F01', falling back to F10"},
      {"F 1", f10, "F10", "hotkey: unknown key 'F 1', falling back to F10"},
      {"Space", f10, "F10", "hotkey: unknown key 'Space', falling back to F10"},
      {"Ctrl+Space", f10, "F10", "hotkey: unknown key 'Space', falling back to F10"},
      {"", f10, "F10", "hotkey: no key named, falling back to F10"},
      {"   ", f10, "F10", "hotkey: no key named, falling back to F10"},
      {"Ctrl+", f10, "F10", "hotkey: 'Ctrl+' has an empty part, falling back to F10"},
      {"Ctrl++F1", f10, "F10", "hotkey: 'Ctrl++F1' has an empty part, falling back to F10"},
      {"Ctrl+Alt", f10, "F10", "hotkey: 'Ctrl+Alt' names no key after Alt, falling back to F10"},
      {"Ctrl+ctrl+F1", f10, "F10", "hotkey: 'Ctrl+ctrl+F1' names Ctrl twice, falling back to F10"},
      {"F1+F2", f10, "F10", "hotkey: 'F1+F2' names a key before its last part, falling back to F10"},
      {"Hyper+F1", f10, "F10", "hotkey: unknown modifier 'Hyper' in 'Hyper+F1', falling back to F10"},
      {"k", f10, "F10",
       "hotkey: 'k' would take a typing key: a letter or digit needs Ctrl, Alt or Super, falling "
       "back to F10"},
      {"Shift+1", f10, "F10",
       "hotkey: 'Shift+1' would take a typing key: a letter or digit needs Ctrl, Alt or Super, "
       "falling back to F10"},
  };
  for (const Case& c : cases) {
    for (const char* field : {"short_clip_hotkey", "long_clip_hotkey"}) {
      SCOPED_TRACE(fmt::format("{} = \"{}\"", field, c.toml_text));
      LogCapture log;
      auto parsed =
          parse_config(required_keys() + fmt::format("{} = \"{}\"\n", field, c.toml_text));
      ASSERT_TRUE(parsed) << parsed.error().chain();
      const bool is_short = std::string_view(field) == "short_clip_hotkey";
      EXPECT_EQ(is_short ? parsed->short_clip_hotkey : parsed->long_clip_hotkey, c.key);
      EXPECT_EQ(is_short ? parsed->long_clip_hotkey : parsed->short_clip_hotkey,
                is_short ? K::function_key(9) : f10)
          << "the other key keeps its default";
      std::vector<std::string> expected;
      if (c.warning) expected.push_back(std::string("WARN ") + c.warning);
      EXPECT_EQ(log.lines(), expected);
      // Written back in its one spelling, which reads back the same.
      EXPECT_EQ(key_combo_text(c.key), c.written);
      auto text = config_to_toml(*parsed);
      ASSERT_TRUE(text) << text.error().chain();
      EXPECT_THAT(*text, HasSubstr(fmt::format("{} = \"{}\"\n", field, c.written)));
      auto again = parse_key_combo(c.written);
      ASSERT_TRUE(again) << again.error().chain();
      EXPECT_EQ(*again, c.key);
    }
  }
}

TEST_F(ConfigTest, BadFilesAreRejectedAndLeftAlone) {
  struct Case {
    std::string name, text, cause;
  };
  const std::string base = required_keys();
  const Case cases[] = {
      {"missing also_vertical",
       "output_dir = \"/c\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\nlong_clip_seconds = "
       "60\n",
       "also_vertical"},
      {"missing output_dir", "buffer_seconds = 60\nshort_clip_seconds = 30\n", "output_dir"},
      {"empty", "", "output_dir"},
      {"half written", "output_dir = \"/clips\"\nbuffer_seconds = 6",
       "missing field `short_clip_seconds`"},
      {"cut inside a string", "output_dir = \"/cli", "line 1"},
      {"repeated key", base + "buffer_seconds = 90\n", "buffer_seconds"},
      {"negative", base + "buffer_seconds = -1\n", "buffer_seconds"},
      {"negative alone",
       "output_dir = \"/c\"\nbuffer_seconds = -1\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "-1 is outside the unsigned 32-bit range"},
      {"above u32",
       "output_dir = \"/c\"\nbuffer_seconds = 4294967296\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "4294967296 is outside the unsigned 32-bit range"},
      {"above i64", base + "seen_onboarding = 99999999999999999999\n", "64 bits"},
      {"text for a number",
       "output_dir = \"/c\"\nbuffer_seconds = \"60\"\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "invalid type for `buffer_seconds`: expected an unsigned 32-bit integer, found a string"},
      {"float for a number",
       "output_dir = \"/c\"\nbuffer_seconds = 60.0\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "found a float"},
      {"number for a path",
       "output_dir = 7\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "invalid type for `output_dir`"},
      {"wrong type, optional key", base + "record_audio = \"yes\"\n", "`record_audio`"},
      {"wrong type, bookmark", base + "output_dir_bookmark = 5\n", "`output_dir_bookmark`"},
      {"wrong type, hotkey", base + "short_clip_hotkey = 10\n", "`short_clip_hotkey`"},
      {"unknown capture method", base + "capture_method = \"sck\"\n", "`sck`"},
      {"capture method in other case", base + "capture_method = \"FFmpeg-Crop\"\n",
       "`FFmpeg-Crop`"},
      {"unknown encoder", base + "encoder = \"quicksync\"\n",
       "unknown variant `quicksync` for `encoder`, expected `auto`, `vaapi`, `nvenc` or "
       "`software`"},
      {"text for a frame rate", base + "frame_rate = \"60\"\n", "`frame_rate`"},
      {"keys inside a section", "[zentrel]\n" + base, "missing field `output_dir`"},
      {"empty output folder",
       "output_dir = \"\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "`output_dir` is empty: it must name an absolute folder"},
      {"relative output folder",
       "output_dir = \"clips\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
       "long_clip_seconds = 60\nalso_vertical = true\n",
       "`output_dir` \"clips\" is not an absolute folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_file(), c.text);
    auto loaded = store().load_or_default();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "parsing config");
    EXPECT_THAT(loaded.error().chain(), HasSubstr(c.cause));
    EXPECT_EQ(read_file(config_file()), c.text);
    EXPECT_THAT(names_in(config_dir()), ElementsAre("config.toml"));
  }
}

TEST_F(ConfigTest, NonUtf8FileIsAReadError) {
  const std::string text = required_keys() + "# caf\xe9\n";
  write_file(config_file(), text);
  auto loaded = store().load_or_default();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading config at " + config_file().string());
  EXPECT_THAT(loaded.error().chain(), HasSubstr("UTF-8"));
  EXPECT_EQ(read_file(config_file()), text);
}

// A FIFO would hang start-up in open(); it is a clear error instead.
TEST_F(ConfigTest, FifoIsAReadErrorWithoutWaiting) {
  fs::create_directories(config_dir());
  ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
  auto loaded = store().load_or_default();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading config at " + config_file().string());
  EXPECT_THAT(loaded.error().chain(), HasSubstr("is not a regular file (a FIFO)"));
}

TEST_F(ConfigTest, HomeRelativeOutputFolderIsExpanded) {
  write_file(config_file(),
             "output_dir = \"~/Videos/Clips\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
             "long_clip_seconds = 60\nalso_vertical = true\n");
  auto loaded = store().load_or_default();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->output_dir, home() / "Videos" / "Clips");
}

TEST_F(ConfigTest, MissingOptionalKeysTakeDefaultsAndUnknownKeysAreDropped) {
  const struct {
    std::string text;
    CaptureMethodChoice want;
    std::string saved;  // older files' texts are written back in today's words
  } methods[] = {{"screen-area", CaptureMethodChoice::kScreenArea, "screen-area"},
                 {"window", CaptureMethodChoice::kWindow, "window"},
                 {"ffmpeg-crop", CaptureMethodChoice::kScreenArea, "screen-area"},
                 {"screen-capture-kit", CaptureMethodChoice::kWindow, "window"}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.text);
    write_file(config_file(), "buffer_secs = 99\n" + required_keys() +
                                  fmt::format("capture_method = \"{}\"\n[extra]\nx = 1\n", m.text));
    auto loaded = store().load_or_default();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->capture_method, m.want);
    EXPECT_EQ(loaded->output_dir, fs::path("/clips"));
    EXPECT_FALSE(loaded->also_vertical);

    Config want;  // every optional field at its default
    want.output_dir = "/clips";
    want.also_vertical = false;
    want.capture_method = m.want;
    EXPECT_EQ(*loaded, want);

    ASSERT_TRUE(store().save(*loaded));
    const std::string saved = read_file(config_file());
    EXPECT_THAT(saved, Not(HasSubstr("buffer_secs ")));
    EXPECT_THAT(saved, Not(HasSubstr("extra")));
    EXPECT_THAT(saved, HasSubstr(fmt::format("capture_method = \"{}\"\n", m.saved)));
  }
}

// A file written before clips could name their server reads as "no server",
// whatever else it sets, and gains the key at the next save.
TEST_F(ConfigTest, AFileFromBeforeServerDetailsLeavesThemOut) {
  write_file(config_file(),
             "output_dir = \"/clips\"\nbuffer_seconds = 90\nshort_clip_seconds = 20\n"
             "long_clip_seconds = 90\nalso_vertical = true\nrecord_audio = false\n"
             "crop_to_roblox_window = true\ncapture_method = \"ffmpeg-crop\"\n"
             "exclude_window_titlebar = true\nseen_onboarding = true\nstart_at_login = false\n"
             "short_clip_hotkey = \"F7\"\nlong_clip_hotkey = \"F8\"\n");
  auto loaded = store().load_or_default();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_FALSE(loaded->tag_server_details);
  // Nor does it know of quiet banners: they keep telling what goes on.
  EXPECT_TRUE(loaded->status_banners);
  EXPECT_EQ(loaded->short_clip_hotkey, KeyCombo::function_key(7));

  ASSERT_TRUE(store().save(*loaded));
  EXPECT_THAT(read_file(config_file()), HasSubstr("\ntag_server_details = false\n"));
  EXPECT_THAT(read_file(config_file()), HasSubstr("\nstatus_banners = true\n"));
}

TEST_F(ConfigTest, SaveAndLoadRoundTripEveryField) {
  Config c;
  c.output_dir =
      "/srv/clips \"quoted\" \\ back/caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xae/tab\there\x01\x7f";
  c.buffer_seconds = 120;
  c.short_clip_seconds = 15;
  c.long_clip_seconds = 90;
  c.also_vertical = false;
  c.record_audio = false;
  c.crop_to_roblox_window = false;
  c.capture_method = CaptureMethodChoice::kScreenArea;
  c.exclude_window_titlebar = false;
  c.seen_onboarding = true;
  c.start_at_login = false;
  c.output_dir_bookmark = "AAECAwQ=\n'\"";
  c.short_clip_hotkey = KeyCombo::function_key(12);
  c.long_clip_hotkey = KeyCombo::function_key(11);
  c.tag_server_details = true;
  c.status_banners = false;
  c.encoder = EncoderPreference::kNvenc;
  c.video_bitrate_kbps = 8000;
  c.frame_rate = 30;
  c.max_height = 1080;

  auto saved = store().save(c);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_THAT(keys_in_order(config_file()), ElementsAreArray(kDeclaredKeys));
  EXPECT_THAT(names_in(config_dir()), ElementsAre("config.toml"));
  auto loaded = store().load_or_default();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, c);
}

TEST_F(ConfigTest, SaveRefusesTextThatIsNotUtf8) {
  const std::string before = required_keys();
  write_file(config_file(), before);
  Config c = Config::defaults();
  c.output_dir = "/clips/\xff\xfe";
  auto saved = store().save(c);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("output_dir"));
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_THAT(names_in(config_dir()), ElementsAre("config.toml"));
}

TEST_F(ConfigTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty folder where config.toml should be: rename cannot replace it,
  // whatever the permissions of the user running the test.
  write_file(config_file() / "keep", "x");
  auto saved = store().save(Config::defaults());
  ASSERT_FALSE(saved);

  // "renaming config temp {config.toml}.tmp.{pid}.{nanos} → {config.toml}"
  const std::string message = saved.error().message();
  const std::string head =
      fmt::format("renaming config temp {}.tmp.{}.", config_file().string(), ::getpid());
  const std::string tail = " → " + config_file().string();
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
  const std::string nanos = message.substr(head.size(), message.size() - head.size() - tail.size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_TRUE(std::all_of(nanos.begin(), nanos.end(), ::isdigit)) << nanos;
  EXPECT_THAT(names_in(config_dir()), ElementsAre("config.toml"));
  EXPECT_EQ(read_file(config_file() / "keep"), "x");
}

TEST_F(ConfigTest, FailedTemporaryWriteLeavesConfigUntouched) {
  // A configuration folder so deep that config.toml still fits in PATH_MAX
  // but its longer temporary name does not.
  fs::path deep = home() / "deep";
  const size_t want = 4090 - std::string("/Zentrel/config.toml").size();
  while (deep.string().size() < want) {
    const size_t remaining = want - deep.string().size();
    deep /= std::string(remaining > 250 ? 200 : remaining - 1, 'd');
  }
  ASSERT_EQ(deep.string().size(), want);
  const fs::path file = deep / "Zentrel" / "config.toml";
  const std::string before = required_keys();
  write_file(file, before);

  auto saved = ConfigStore(file).save(Config::defaults());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(),
              ::testing::StartsWith("writing config temp file " + file.string() + ".tmp."));
  EXPECT_THAT(saved.error().chain(), HasSubstr("File name too long"));
  EXPECT_EQ(read_file(file), before);
  EXPECT_THAT(names_in(file.parent_path()), ElementsAre("config.toml"));
}

TEST_F(ConfigTest, WithoutAConfigFolderEveryOperationFails) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_state("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(config_path().error().message(), "no config dir on this platform");
  const ConfigStore homeless(config_path());
  EXPECT_EQ(homeless.load_or_default().error().message(), "no config dir on this platform");
  EXPECT_EQ(homeless.save(Config::defaults()).error().message(), "no config dir on this platform");
  EXPECT_TRUE(Config::defaults().output_dir.is_absolute()) << Config::defaults().output_dir;
  EXPECT_EQ(*homeless.cached(), Config::defaults());
}

// Without a home folder the first start still writes an absolute clip
// folder, which every later start reads back: the videos folder that
// user-dirs.dirs names, else the state folder, else the one beside
// config.toml. A relative one was refused by every start after the first.
TEST(ConfigWithoutHome, FirstStartWritesAnAbsoluteClipFolderLaterStartsRead) {
  TempDir tmp;
  ScopedEnv no_home("HOME", std::nullopt);
  const fs::path config = tmp.path() / "config";
  ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
  struct Case {
    std::string name;
    std::optional<std::string> user_dirs;  // user-dirs.dirs, when there is one
    std::optional<fs::path> state;         // XDG_STATE_HOME
    fs::path clips;
  };
  const fs::path videos = tmp.path() / "Filme";
  const Case cases[] = {
      {"the videos folder", "XDG_VIDEOS_DIR=\"" + videos.string() + "\"\n", tmp.path() / "state",
       videos / "Roblox Clips"},
      {"one under the home named without one", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
       tmp.path() / "state", tmp.path() / "state" / "zentrel" / "Roblox Clips"},
      {"the state folder", std::nullopt, tmp.path() / "state",
       tmp.path() / "state" / "zentrel" / "Roblox Clips"},
      {"beside config.toml", std::nullopt, std::nullopt, config / "Zentrel" / "Roblox Clips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config);
    if (c.user_dirs) testing::write_file(config / "user-dirs.dirs", *c.user_dirs);
    ScopedEnv state("XDG_STATE_HOME",
                    c.state ? std::optional<std::string>(c.state->string()) : std::nullopt);
    auto first = ConfigStore(config_path()).load_or_default();
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->output_dir, c.clips);
    EXPECT_TRUE(fs::is_directory(c.clips));
    auto later = ConfigStore(config_path()).load_or_default();
    ASSERT_TRUE(later) << later.error().chain();
    EXPECT_EQ(later->output_dir, c.clips);
  }
}

TEST_F(ConfigTest, CachedFollowsTheFileByModificationTime) {
  write_file(config_file(), required_keys(90));
  set_mtime(config_file(), 1);
  auto first = store().cached();
  EXPECT_EQ(first->buffer_seconds, 90u);
  EXPECT_EQ(store().cached(), first);  // no change: the same record, not a reload

  write_file(config_file(), required_keys(120));
  set_mtime(config_file(), 2);
  EXPECT_EQ(store().cached()->buffer_seconds, 120u);

  // A broken edit keeps the previous values and the file as it is.
  write_file(config_file(), "buffer_seconds = ");
  set_mtime(config_file(), 3);
  EXPECT_EQ(store().cached()->buffer_seconds, 120u);
  EXPECT_EQ(read_file(config_file()), "buffer_seconds = ");

  // Same time as the broken file: not read again until the time changes.
  write_file(config_file(), required_keys(150));
  set_mtime(config_file(), 3);
  EXPECT_EQ(store().cached()->buffer_seconds, 120u);
  set_mtime(config_file(), 4);
  EXPECT_EQ(store().cached()->buffer_seconds, 150u);

  // Deleted while running: recreated with the defaults.
  fs::remove(config_file());
  EXPECT_EQ(*store().cached(), Config::defaults());
  auto reread = parse_config(read_file(config_file()));
  ASSERT_TRUE(reread) << reread.error().chain();
  EXPECT_EQ(*reread, Config::defaults());
}

TEST_F(ConfigTest, CachedStartsFromTheDefaultsWhenTheFileIsBroken) {
  write_file(config_file(), "output_dir = ");
  set_mtime(config_file(), 1);
  EXPECT_EQ(*store().cached(), Config::defaults());
  EXPECT_EQ(read_file(config_file()), "output_dir = ");

  write_file(config_file(), required_keys(100));
  set_mtime(config_file(), 2);
  EXPECT_EQ(store().cached()->buffer_seconds, 100u);
}

TEST_F(ConfigTest, ConcurrentReadersOnlySeeWholeRecords) {
  // Every record written keeps short = buffer - 10 and long = buffer.
  Config c = Config::defaults();
  c.short_clip_seconds = c.buffer_seconds - 10;
  ASSERT_TRUE(store().save(c));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto seen = store().cached();
        if (seen->long_clip_seconds != seen->buffer_seconds ||
            seen->short_clip_seconds + 10 != seen->buffer_seconds)
          ++torn;
      }
    });
  }
  for (uint32_t b = 40; b <= 180; ++b) {
    c.buffer_seconds = c.long_clip_seconds = b;
    c.short_clip_seconds = b - 10;
    ASSERT_TRUE(store().save(c));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  set_mtime(config_file(), 1);
  EXPECT_EQ(store().cached()->buffer_seconds, 180u);
}

}  // namespace
}  // namespace zentrel

namespace zentrel {
namespace {

// A configuration kept elsewhere (a dotfiles folder) stays linked; a link to
// nothing is an error, never a reason to write defaults over it.
TEST_F(ConfigTest, ALinkedFileIsWrittenThroughAndABrokenLinkIsAnError) {
  const fs::path real = home() / "dotfiles" / "zentrel.toml";
  write_file(real, required_keys());
  fs::create_directories(config_dir());
  fs::create_symlink(real, config_file());
  Config c = Config::defaults();
  c.buffer_seconds = 90;
  ASSERT_TRUE(store().save(c));
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_THAT(read_file(real), HasSubstr("buffer_seconds = 90"));

  fs::remove(real);
  auto loaded = store().load_or_default();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().chain(), HasSubstr(config_file().string()));
  EXPECT_FALSE(fs::exists(real));
}

}  // namespace
}  // namespace zentrel
