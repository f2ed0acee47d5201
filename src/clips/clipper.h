// The clip-assembly worker: joins a request's staged segments into
// landscape.mp4 in the game's folder and reports the outcome.
//
// Layout of a saved clip:
//   {output folder}/{game folder}/{%Y-%m-%d-%H%M%S}/landscape.mp4
// where the game folder is the game's slug, "place{id}" while the name is
// unknown, or "_unsorted" without a place. Each clip gets a folder of its
// own: when the date-time name is taken, "{name} (2)", "{name} (3)" …. The Controller stages each
// request's segments as hard links in a folder of its own under
// {temp}/zentrel/clip-staging; that folder is removed here. A request with
// nothing new since the last saved clip (the same footage) is not joined
// again: its banner points at that clip.
//
// The length a saved clip reports is the one its file plays, read back from
// it after the join; segments the join could not read are left out first. A
// clip shorter than asked says why.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "clips/postprocess.h"
#include "context/app.h"
#include "platform/folders.h"
#include "recording/segment.h"

namespace zentrel {

class Notifier;

// A wall-clock instant with the local UTC offset in force when it was taken,
// so the clip folder is named in the player's local time.
struct LocalTime {
  std::chrono::system_clock::time_point utc;
  std::chrono::seconds utc_offset{0};
};

// One clip to assemble, moved from the Controller to the worker.
struct ClipRequest {
  std::optional<uint64_t> place_id;  // where the footage was recorded, if known
  std::string job_id;                // the server played on, when known
  std::string server_address;
  std::vector<Segment> segments;  // staged hard links, oldest first, one folder
  // The ring's segments that `segments` link to, oldest first: two requests
  // with equal footage show the same moments. Empty: not known.
  std::vector<Segment> footage;
  LocalTime requested_at;
  uint32_t seconds = 0;  // the length asked for
  // The waiting "zentrel --clip" the outcome answers; 0 when nobody waits.
  uint64_t request_id = 0;
  // What the Controller saw cut the footage short, told when the clip is
  // shorter than asked: the pause in recording its walk back stopped at, and
  // how many snapshot segments had lost their files before they were staged.
  std::optional<std::chrono::nanoseconds> stopped_at_pause;
  uint32_t vanished = 0;
};

// A clip handle_request saved.
struct SavedClip {
  std::filesystem::path landscape;
  size_t segments = 0;  // joined
  size_t left_out = 0;  // staged but unreadable, so not joined
  // What the joined segments add up to, and what the written file plays
  // (the same when the file's length could not be read).
  std::chrono::nanoseconds footage{0};
  std::chrono::nanoseconds length{0};
};

namespace clipper {

inline constexpr const char* kLandscapeName = "landscape.mp4";
// What the join writes before it is renamed to kLandscapeName; removed when
// the join fails. Ends in ".mp4" so the encoder picks the same format.
inline constexpr const char* kPartialLandscapeName = ".landscape.partial.mp4";
inline constexpr const char* kVerticalName = "vertical.mp4";
// How long stop() waits for a killed join to be cleared up by the worker.
inline constexpr std::chrono::milliseconds kStopWait{2000};
// The game folder of clips made without a place.
inline constexpr const char* kUnsortedFolder = "_unsorted";

// The join under way, as Quit sees it: the clip worker and Quit's stop()
// meet here. main makes one for the worker; it outlives the worker. The lock
// is held only to read or change the fields, never while ffmpeg runs or a
// file is touched. Thread-safe.
class Joins {
 public:
  Joins() = default;
  Joins(const Joins&) = delete;
  Joins& operator=(const Joins&) = delete;

  // Marks `clip_dir` as being joined into; false once stopping.
  bool begin(const std::filesystem::path& clip_dir) EXCLUDES(mu_);
  // The join of begin() is over and its leftovers are gone.
  void end() EXCLUDES(mu_);
  bool stopping() EXCLUDES(mu_);
  // Lets stop() kill the join's ffmpeg.
  ChildWatch watch();

  // For Quit: abandons clip saving. A running join is killed and its
  // unfinished file removed with its clip folder when nothing else is in it
  // (waiting at most kStopWait for the worker to do so); later requests are
  // dropped without a join or a notification. Later calls do nothing more.
  void stop() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  pid_t child_ GUARDED_BY(mu_) = -1;
  std::optional<std::filesystem::path> clip_dir_ GUARDED_BY(mu_);
};

// The worker thread's body: first handles `recovered` (requests an earlier
// run recorded and did not finish), then each request from `requests` in turn
// (logging, recording the clip-feedback outcome and sending ClipSaved or
// ClipFailed through `notifier`) and returns once every sender is gone. A
// request whose footage equals that of the clip it saved last, while that
// clip's file is still there, is not joined: its staging goes and the
// ClipSaved banner names the clip saved before.
// Clips go to `app`'s output folder, made as its configuration says; their
// joins are `joins`' and their 9:16 copies are queued on `exports`. `app`,
// `joins` and `exports` outlive the worker. Run on one thread only.
void run(App& app, Joins& joins, postprocess::Exporter& exports, Receiver<ClipRequest> requests,
         std::shared_ptr<Notifier> notifier, std::vector<ClipRequest> recovered = {});

// Removes what joins cut off by the end of an earlier run left in `app`'s
// output folder: each {game folder}/{clip folder}/kPartialLandscapeName
// (a regular file, never through a link), and its clip folder when nothing
// else is in it. Call only while no join runs: before run(). Returns how
// many files went.
size_t remove_unfinished_joins(const App& app);

// Assembles one request into its clip folder and returns what was saved, or
// the error with its context chain. Staged segments that are not readable
// MPEG-TS are left out (each logged at WARN); when none is left the request
// fails. Whatever the outcome,
// the staging folder (the parent of the first segment) is deleted with
// everything in it, so segments must live in a folder of their own. Queues
// the vertical export on `exports` when the configuration asks for it. Runs
// ffmpeg under `joins` and waits for it; one call at a time per process (the
// concat list is shared).
Result<SavedClip> handle_request(const App& app, Joins& joins, postprocess::Exporter& exports,
                                 const ClipRequest& request);

// Why `saved` plays shorter than `request` asked, for the log: "2 damaged
// segments left out", "3 segment files gone before saving", "recording
// paused for 40s before that", "part of the footage could not be read",
// joined by "; ", or "the buffer held no more" when none of these. Pure.
std::string shortfall_text(const ClipRequest& request, const SavedClip& saved);

// The game folder's name in `output`: the folder an earlier version made
// for the place when it is there (or while the game's name is not known
// yet), else the slug of the game's name from the game-name cache, else
// "place{id}" (also for an empty slug, which names no folder), else
// "_unsorted". Never a path from outside: slugs are checked where they are
// read (game/folder_slug.h). All helpers below are thread-safe.
std::string game_folder_name(const game_resolver::GameNames& names,
                             std::optional<uint64_t> place_id, const std::filesystem::path& output);

// The game as a clip's title names it: its real name when known, else its
// folder's name `folder`; "Roblox" without a place.
std::string game_title(const game_resolver::GameNames& names, std::optional<uint64_t> place_id,
                       std::string_view folder);

// The clip folder's name: `at` in its own UTC offset as "%Y-%m-%d-%H%M%S".
std::string clip_folder_name(const LocalTime& at);

// The standard MP4 tags every clip carries, as ffmpeg arguments: "title"
// ("{game} · {YYYY-MM-DD HH:MM}", `game` as game_title gives it), "date" (ISO 8601 with the local
// offset) and, with a place, "comment" ("Roblox place {id}"). Only with `tag_server_details` (the
// setting of that name) does the comment go on with "; server {job id}" and "; address {address}"
// when known: a job id lets anyone who gets the clip join that very server. Pure.
std::vector<std::string> metadata_args(const ClipRequest& request, std::string_view game,
                                       bool tag_server_details);

// The join's whole argument vector, program first: the segments of the
// concat `list` stream-copied (no re-encode) into `landscape` with
// `metadata` (metadata_args), its index at the front for playback that
// starts before the whole file has arrived.
std::vector<std::string> join_command(const std::filesystem::path& ffmpeg,
                                      const std::filesystem::path& list,
                                      const std::vector<std::string>& metadata,
                                      const std::filesystem::path& landscape);

// {temp}/zentrel/concat-{pid}.txt: one per process, rewritten by each clip.
Result<std::filesystem::path> concat_list_path(const platform::TempFolder& temp);

// The concat list for `segments`, oldest first: per segment a line
// "file '{path}'" (path as UTF-8 with invalid bytes replaced, every ' written
// as '\'') and a line "duration {seconds}" with six decimals. The explicit
// durations keep the joined clip seamless: segments whose timestamps restart
// at zero would otherwise be spaced by their container length (a few
// milliseconds over one second), leaving gaps at every boundary.
std::string concat_list_text(const std::vector<Segment>& segments);

}  // namespace clipper
}  // namespace zentrel
