#include "clips/clipper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/disk_space.h"
#include "base/duration_text.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "clips/ffmpeg_output.h"
#include "clips/media_check.h"
#include "clips/postprocess.h"
#include "clips/thumbnail.h"
#include "config/config.h"
#include "context/app.h"
#include "game/game_resolver.h"
#include "handoff/clip_feedback.h"
#include "notifications/queue.h"
#include "platform/ffbin.h"
#include "platform/folders.h"

namespace zentrel::clipper {
namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

// How long a join may take: it copies streams, about 0.75 s for 30 s of
// 720p, so this is room for a slow disk, not a guess at the usual time.
constexpr std::chrono::milliseconds kJoinTimeBase{30'000};
constexpr std::chrono::milliseconds kJoinTimePerSegment{1'000};

// Clip folders tried per date-time name before giving up: "{name}", then
// "{name} (2)" and on.
constexpr int kClipFolderTries = 100;

// The concat reader's quoting: inside single quotes, a quote is closed,
// escaped and reopened.
std::string quote_for_concat(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// "1.000000": seconds with microseconds, from integers so no rounding creeps in.
std::string seconds_text(nanoseconds duration) {
  if (duration.count() < 0) duration = nanoseconds{0};
  const auto micros = (duration.count() + 500) / 1000;
  return fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000);
}

nanoseconds summed_duration(const std::vector<Segment>& segments) {
  nanoseconds total{0};
  for (const Segment& s : segments) total += s.duration;
  return total;
}

// Each segment counted in whole seconds, as the "writing to" line shows them.
uint64_t whole_seconds(const std::vector<Segment>& segments) {
  uint64_t total = 0;
  for (const Segment& s : segments)
    total +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.duration).count());
  return total;
}

// The staged segments the join can read, oldest first; each one left out is
// logged. The concat reader would stop at the first unreadable one and still
// report success, leaving a clip that ends there.
std::vector<Segment> usable_segments(const std::vector<Segment>& staged) {
  std::vector<Segment> usable;
  usable.reserve(staged.size());
  for (const Segment& s : staged) {
    if (auto fault = media_check::ts_segment_fault(s.path)) {
      spdlog::warn("clip: leaving out segment {}: {}", s.path.string(), *fault);
      continue;
    }
    usable.push_back(s);
  }
  return usable;
}

// What `landscape` plays, read from the file; the footage's length when the
// file cannot tell.
nanoseconds written_length(const fs::path& landscape, nanoseconds footage) {
  auto length = media_check::mp4_duration(landscape);
  if (length) return *length;
  spdlog::warn("clip: could not read how long {} plays ({}); telling the footage's length",
               landscape.string(), length.error().chain());
  return footage;
}

float in_seconds(nanoseconds duration) {
  return static_cast<float>(duration.count() / 1'000'000'000) +
         static_cast<float>(duration.count() % 1'000'000'000) / 1e9f;
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A clip folder holding nothing but an unfinished join goes; one the user
// put something into stays (rmdir refuses it).
void remove_unfinished(const fs::path& clip_dir) {
  std::error_code ignored;
  fs::remove(clip_dir / kPartialLandscapeName, ignored);
  (void)::rmdir(clip_dir.c_str());
}

void remove_staging(const std::vector<Segment>& segments) {
  if (segments.empty()) return;
  std::error_code ignored;
  fs::remove_all(segments.front().path.parent_path(), ignored);
}

// Written whole or not at all, readable by this user alone: it names the
// segment files.
Result<void> write_concat_list(const fs::path& path, const std::vector<Segment>& segments) {
  auto written = write_file_atomically(path, concat_list_text(segments), {.mode = 0600});
  if (!written)
    return fail(
        std::move(written.error()).context(fmt::format("creating concat list {}", path.string())));
  return {};
}

// Stream-copies the listed segments into `landscape` (a temporary name in
// the clip folder; the caller renames it). The list is left in place when
// ffmpeg cannot be found or started; the next clip rewrites it.
Result<void> join(const App& app, const std::vector<Segment>& segments,
                  const std::vector<std::string>& metadata, const fs::path& landscape,
                  const ChildWatch& watch) {
  const platform::TempFolder& temp = app.temp;
  if (segments.empty()) return fail("no segments to concat");
  auto list = concat_list_path(temp);
  if (!list) return fail(std::move(list.error()));
  // Its folder passes the private checks; the list itself is created
  // exclusively and renamed into place, never written through a link.
  if (auto folder = temp.open(); !folder)
    return fail(
        std::move(folder.error()).context(fmt::format("creating concat list {}", list->string())));
  std::error_code ignored;
  if (auto written = write_concat_list(*list, segments); !written) return written;

  auto ffmpeg = app.encoder.get();
  if (!ffmpeg) return fail("ffmpeg not found");
  const std::vector<std::string> argv = join_command(*ffmpeg, *list, metadata, landscape);
  // A join that hangs (a stuck encoder, a network folder that stopped
  // answering) must not hold up every later clip.
  const auto limit = kJoinTimeBase + kJoinTimePerSegment * static_cast<int64_t>(segments.size());
  auto run = run_and_capture(argv, limit, watch);
  if (!run) {
    const bool hung = run.error().is(ErrorKind::kTimedOut);
    Error error = std::move(run.error()).context("running ffmpeg concat");
    return fail(hung ? std::move(error).context("saving took too long") : std::move(error));
  }
  fs::remove(*list, ignored);
  if (!run->stderr_text.empty()) spdlog::warn("clip: ffmpeg concat said: {}", run->stderr_text);
  const ErrorKind kind = ffmpeg_output::error_kind(run->stderr_text);
  if (!run->status.success())
    return fail(
        Error(fmt::format("ffmpeg concat exited with status {}", run->status.describe()), kind));
  if (auto cause = ffmpeg_output::unfinished_write(run->stderr_text))
    return fail(Error(
        fmt::format("ffmpeg concat could not finish {}: {}", landscape.string(), *cause), kind));
  return {};
}

// Bytes the joined clip needs, about the staged segments' total.
uint64_t clip_size_bytes(const std::vector<Segment>& segments) {
  uint64_t total = 0;
  for (const Segment& s : segments) {
    std::error_code ec;
    const auto size = fs::file_size(s.path, ec);
    if (!ec) total += size;
  }
  return total;
}

// Joins into a temporary name beside the clip and renames it on success, so
// an interrupted or failed join never leaves an unplayable landscape.mp4.
// A failure with less room left than the clip needs is reported as a full
// disk, the one cause the user can act on.
Result<void> join_into_place(const App& app, const std::vector<Segment>& segments,
                             const std::vector<std::string>& metadata, const fs::path& landscape,
                             const ChildWatch& watch) {
  const fs::path partial = landscape.parent_path() / kPartialLandscapeName;
  const uint64_t needed = clip_size_bytes(segments);
  auto joined = join(app, segments, metadata, partial, watch);
  if (joined) {
    if (::rename(partial.c_str(), landscape.c_str()) == 0) return {};
    joined =
        fail(errno_error("renaming", partial)
                 .context(fmt::format("moving the clip into place as {}", landscape.string())));
  }
  std::error_code ignored;
  fs::remove(partial, ignored);
  const std::optional<uint64_t> left = available_bytes(landscape.parent_path());
  const bool no_space = joined.error().is(ErrorKind::kNoSpace);
  if (no_space || (left && *left < needed))
    return fail(std::move(joined.error())
                    .context(fmt::format("disk full: no room for the clip in {}",
                                         landscape.parent_path().string())));
  return joined;
}

// Makes a clip folder of its own in `game_dir`: `name`, or the first free
// "{name} (n)" when that exists (the clock was set back, or two clips fell
// into one second), so an earlier clip is never written over.
Result<fs::path> make_clip_folder(const fs::path& game_dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(game_dir, ec);
  if (ec) return fail(errno_error("creating clip dir", game_dir / name, ec));
  for (int n = 1; n <= kClipFolderTries; ++n) {
    const fs::path folder = game_dir / (n == 1 ? name : fmt::format("{} ({})", name, n));
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) return fail(errno_error("creating clip dir", folder));
  }
  return fail(errno_error("creating clip dir", game_dir / name, EEXIST));
}

// The clip the worker saved last, to know a request with nothing new.
struct LastSaved {
  std::vector<Segment> footage;
  fs::path landscape;
  uint64_t actual_ms = 0;
  std::string short_reason;  // why it holds less than asked, if it does
};

// Whether `request` shows just what `last` holds, and `last` is still there
// to point at.
bool already_saved(const std::optional<LastSaved>& last, const ClipRequest& request) {
  if (!last || request.footage.empty() || request.footage != last->footage) return false;
  std::error_code ec;
  return fs::is_regular_file(last->landscape, ec);
}

// The banner's picture of `clip`, which plays `length`, when one can be
// made: the clip stands either way.
std::optional<fs::path> clip_thumbnail(const App& app, const fs::path& clip, nanoseconds length) {
  auto ffmpeg = app.encoder.get();
  if (!ffmpeg) return std::nullopt;
  auto made = thumbnail::make(*ffmpeg, clip, length);
  if (!made) {
    spdlog::warn("clip: no thumbnail: {}", made.error().chain());
    return std::nullopt;
  }
  return *made;
}

// F10 again with nothing recorded since (after the game ended, say): the
// clip already saved answers it.
void point_at_saved(App& app, const LastSaved& last, const ClipRequest& request,
                    Notifier& notifier) {
  remove_staging(request.segments);
  spdlog::info("clip: nothing new since the last clip; it stays {}", last.landscape.string());
  app.clip_outcome.record(ClipOutcome::Kind::kSaved, app.clock->wall_ms(),
                          last.landscape.string(), request.request_id);
  notifier.send(
      Notif{Notif::ClipSaved{last.landscape, request.seconds, last.actual_ms, last.short_reason,
                             thumbnail::existing_for(last.landscape)}});
}

}  // namespace

std::string game_folder_name(const game_resolver::GameNames& names,
                             std::optional<uint64_t> place_id, const fs::path& output) {
  if (!place_id) return kUnsortedFolder;
  const std::optional<std::string> old_folder = names.old_folder_for(*place_id);
  auto slug = names.slug_for(*place_id);
  // The folder an earlier version made for the game keeps its clips: one
  // game, one folder.
  std::error_code ec;
  if (old_folder && (!slug || fs::is_directory(output / *old_folder, ec))) return *old_folder;
  // An empty slug (a name without letters or digits, emoji only) would put
  // the clip folder straight into the output folder, outside any game folder.
  if (slug && !slug->empty()) return *slug;
  return fmt::format("place{}", *place_id);
}

std::string game_title(const game_resolver::GameNames& names, std::optional<uint64_t> place_id,
                       std::string_view folder) {
  if (!place_id) return "Roblox";
  std::optional<std::string> name = names.name_for(*place_id);
  if (name && !name->empty()) return *name;
  return std::string(folder);
}

std::string clip_folder_name(const LocalTime& at) {
  const auto local = std::chrono::floor<std::chrono::seconds>(at.utc + at.utc_offset);
  const time_t seconds = static_cast<time_t>(local.time_since_epoch().count());
  struct tm fields {};
  if (::gmtime_r(&seconds, &fields) == nullptr) return "0000-00-00-000000";
  char text[64];
  const size_t n = ::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &fields);
  return std::string(text, n);
}

Result<fs::path> concat_list_path(const platform::TempFolder& temp) {
  auto ours = temp.path_of();
  if (!ours) return fail(std::move(ours.error()));
  return *ours / fmt::format("concat-{}.txt", ::getpid());
}

std::string concat_list_text(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& s : segments) {
    text += "file " + quote_for_concat(utf8::lossy(s.path.native())) + "\n";
    text += "duration " + seconds_text(s.duration) + "\n";
  }
  return text;
}

std::vector<std::string> metadata_args(const ClipRequest& request, std::string_view game,
                                       bool tag_server_details) {
  const auto local = std::chrono::floor<std::chrono::seconds>(request.requested_at.utc +
                                                              request.requested_at.utc_offset);
  const time_t seconds = static_cast<time_t>(local.time_since_epoch().count());
  struct tm fields {};
  char when[32] = "";
  char day[32] = "";
  if (::gmtime_r(&seconds, &fields) != nullptr) {
    ::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &fields);
    ::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &fields);
  }
  const auto offset_min = request.requested_at.utc_offset.count() / 60;
  const std::string date = fmt::format("{}{}{:02}:{:02}", day, offset_min < 0 ? '-' : '+',
                                       std::abs(offset_min) / 60, std::abs(offset_min) % 60);
  std::vector<std::string> args = {"-metadata", fmt::format("title={} · {}", game, when),
                                   "-metadata", "date=" + date};
  if (request.place_id) {
    std::string comment = fmt::format("Roblox place {}", *request.place_id);
    if (tag_server_details) {
      if (!request.job_id.empty()) comment += "; server " + request.job_id;
      if (!request.server_address.empty()) comment += "; address " + request.server_address;
    }
    args.insert(args.end(), {"-metadata", "comment=" + comment});
  }
  return args;
}

std::vector<std::string> join_command(const fs::path& ffmpeg, const fs::path& list,
                                      const std::vector<std::string>& metadata,
                                      const fs::path& landscape) {
  std::vector<std::string> argv = {
      ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
      list.string(),   "-c",           "copy"};
  argv.insert(argv.end(), metadata.begin(), metadata.end());
  argv.insert(argv.end(), {"-movflags", "+faststart", "-y", landscape.string()});
  return argv;
}

bool Joins::begin(const fs::path& clip_dir) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  clip_dir_ = clip_dir;
  return true;
}

void Joins::end() {
  MutexLock lock(mu_);
  clip_dir_.reset();
  cv_.notify_all();
}

bool Joins::stopping() {
  MutexLock lock(mu_);
  return stopping_;
}

ChildWatch Joins::watch() {
  return ChildWatch{.adopt =
                        [this](pid_t pid) {
                          MutexLock lock(mu_);
                          if (stopping_) return false;
                          child_ = pid;
                          return true;
                        },
                    .release =
                        [this] {
                          MutexLock lock(mu_);
                          child_ = -1;
                        }};
}

void Joins::stop() {
  std::optional<fs::path> left;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (child_ > 0) ::kill(child_, SIGKILL);
    (void)cv_.wait_for(mu_, kStopWait, [&] {
      mu_.assert_held();
      return !clip_dir_.has_value();
    });
    left = clip_dir_;
  }
  if (left) {
    spdlog::warn("clip: the join into {} did not end in time; removing what it wrote",
                 left->string());
    remove_unfinished(*left);
  }
}

Result<SavedClip> handle_request(const App& app, Joins& joins, postprocess::Exporter& exports,
                                 const ClipRequest& request) {
  // One configuration copy for the whole request: a settings change while
  // joining applies to the next clip.
  const std::shared_ptr<const Config> config = app.config.cached();
  const fs::path output = app.output_folder.effective(config->output_dir);
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec)
    spdlog::warn("clip: creating output_dir {} failed (continuing): {}", output.string(),
                 os_error_text(ec.value()));

  const std::vector<Segment> usable = usable_segments(request.segments);
  const size_t left_out = request.segments.size() - usable.size();
  if (usable.empty() && left_out > 0) {
    remove_staging(request.segments);
    return fail(fmt::format("the buffered footage is unreadable ({})",
                            counted(left_out, "damaged segment", "damaged segments")));
  }

  const std::string game = game_folder_name(app.game_names, request.place_id, output);
  const std::string name = clip_folder_name(request.requested_at);
  auto made = make_clip_folder(output / game, name);
  const fs::path clip_dir = made ? *made : output / game / name;
  spdlog::info("clip: writing to {} ({} segments, ~{}s)", clip_dir.string(), usable.size(),
               whole_seconds(usable));
  if (!made) {
    remove_staging(request.segments);
    return fail(std::move(made.error()));
  }

  if (!joins.begin(clip_dir)) {
    remove_staging(request.segments);
    remove_unfinished(clip_dir);
    return fail("stopped for quitting");
  }
  const fs::path landscape = clip_dir / kLandscapeName;
  auto joined =
      join_into_place(app, usable,
                      metadata_args(request, game_title(app.game_names, request.place_id, game),
                                    config->tag_server_details),
                      landscape, joins.watch());
  remove_staging(request.segments);
  if (!joined) {
    // Only an empty folder goes: whatever else the user put there stays.
    remove_unfinished(clip_dir);
    joins.end();
    return fail(std::move(joined.error()));
  }
  joins.end();

  if (config->also_vertical) exports.enqueue(postprocess::Job{landscape, clip_dir / kVerticalName});
  const nanoseconds footage = summed_duration(usable);
  return SavedClip{.landscape = landscape,
                   .segments = usable.size(),
                   .left_out = left_out,
                   .footage = footage,
                   .length = written_length(landscape, footage)};
}

std::string shortfall_text(const ClipRequest& request, const SavedClip& saved) {
  std::vector<std::string> why;
  if (saved.left_out > 0)
    why.push_back(counted(saved.left_out, "damaged segment", "damaged segments") + " left out");
  if (request.vanished > 0)
    why.push_back(counted(request.vanished, "segment file", "segment files") +
                  " gone before saving");
  if (request.stopped_at_pause)
    why.push_back(fmt::format("recording paused for {} before that",
                              duration_text(*request.stopped_at_pause)));
  // The join wrote less than it was given: a segment it could open but not
  // read to its end.
  constexpr nanoseconds kJoinSlack{500'000'000};
  if (saved.length + kJoinSlack < saved.footage)
    why.emplace_back("part of the footage could not be read");
  if (why.empty()) return "the buffer held no more";
  std::string text = why.front();
  for (size_t i = 1; i < why.size(); ++i) text += "; " + why[i];
  return text;
}

size_t remove_unfinished_joins(const App& app) {
  const fs::path output = app.output_folder.effective(app.config.cached()->output_dir);
  size_t removed = 0;
  // Folders only, never through a link: a link may lead anywhere.
  const auto folders_in = [](const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == fs::file_type::directory) found.push_back(it->path());
    return found;
  };
  for (const fs::path& game : folders_in(output)) {
    for (const fs::path& clip : folders_in(game)) {
      const fs::path partial = clip / kPartialLandscapeName;
      struct stat st;
      if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(partial.c_str()) != 0) {
        spdlog::warn("clip: could not remove the unfinished join {}: {}", partial.string(),
                     os_error_text(errno));
        continue;
      }
      ++removed;
      (void)::rmdir(clip.c_str());  // refused while anything else is in it
      spdlog::info("clip: removed the unfinished join {} an earlier run left", partial.string());
    }
  }
  return removed;
}

namespace {

// Joins one request and tells its outcome.
void serve(App& app, Joins& joins, postprocess::Exporter& exports, ClipRequest& request,
           Notifier& notifier, std::optional<LastSaved>& last) {
  // While quitting every request goes the abandoning way below.
  if (!joins.stopping() && already_saved(last, request)) {
    point_at_saved(app, *last, request, notifier);
    return;
  }
  auto saved = handle_request(app, joins, exports, request);
  if (saved) {
    const float actual_seconds = in_seconds(saved->length);
    spdlog::info("saved {}s ({:.1f}s actual, {} segments) → {}", request.seconds, actual_seconds,
                 saved->segments, saved->landscape.string());
    const auto actual_ms =
        static_cast<uint64_t>(std::max<int64_t>(0, saved->length.count()) / 1'000'000);
    // Short by more than a second, as the banner tells it.
    std::string short_reason;
    if (actual_ms + 1000 < uint64_t{request.seconds} * 1000) {
      short_reason = shortfall_text(request, *saved);
      spdlog::info("clip: {:.1f}s of {}s: {}", actual_seconds, request.seconds, short_reason);
    }
    // Told before the thumbnail is made: whoever waits for the outcome does
    // not wait for the picture.
    app.clip_outcome.record(ClipOutcome::Kind::kSaved, app.clock->wall_ms(),
                            saved->landscape.string(), request.request_id);
    // The banner names the game as the player knows it, not by its folder.
    const std::string game =
        request.place_id
            ? game_title(app.game_names, request.place_id,
                         saved->landscape.parent_path().parent_path().filename().string())
            : std::string();
    notifier.send(Notif{Notif::ClipSaved{saved->landscape, request.seconds, actual_ms, short_reason,
                                         clip_thumbnail(app, saved->landscape, saved->length),
                                         game}});
    last = LastSaved{std::move(request.footage), saved->landscape, actual_ms,
                     std::move(short_reason)};
  } else if (joins.stopping()) {
    // Quitting: the clip is abandoned without a word to the user.
    spdlog::info("clip: abandoned for quitting: {}", saved.error().chain());
  } else {
    spdlog::error("clip save failed: {}", saved.error().chain());
    // A full disk is said by the outermost message, the one cause the user
    // acts on; any other failure names its innermost cause too.
    const Error& error = saved.error();
    std::string told =
        error.is(ErrorKind::kNoSpace) ? error.message() : notify::failure_text(error);
    app.clip_outcome.record(ClipOutcome::Kind::kFailed, app.clock->wall_ms(), told,
                            request.request_id);
    notifier.send(Notif{Notif::ClipFailed{std::move(told)}});
  }
}

}  // namespace

void run(App& app, Joins& joins, postprocess::Exporter& exports, Receiver<ClipRequest> requests,
         std::shared_ptr<Notifier> notifier, std::vector<ClipRequest> recovered) {
  std::optional<LastSaved> last;
  for (ClipRequest& request : recovered) {
    spdlog::info("clip: saving the clip of {} an earlier run did not finish ({} segments)",
                 clip_folder_name(request.requested_at), request.segments.size());
    serve(app, joins, exports, request, *notifier, last);
  }
  while (std::optional<ClipRequest> request = requests.recv())
    serve(app, joins, exports, *request, *notifier, last);
}

}  // namespace zentrel::clipper
