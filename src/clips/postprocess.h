// The vertical export: a 9:16 portrait copy (vertical.mp4) of each saved
// clip, re-encoded in the background by one worker thread, one job at a time,
// with ffmpeg at the lowest scheduling priority: as fast as that one encoder
// goes while the machine has a core to spare, at the clip's playing rate
// otherwise. At most kMaxWaiting copies wait (the one being made included,
// and those recovered from the last run); a clip beyond that keeps its
// landscape file only, and the user is told.
//
// Files stay whole: an export writes a hidden temporary name in the clip
// folder and renames it to vertical.mp4 only when ffmpeg finished it; a
// failed, stopped or interrupted export leaves no file behind. Unfinished
// exports (the running one and those queued) are kept in a small queue file
// so that the next start makes them.
//
// Thread rules: every function is thread-safe. One lock guards the queue and
// the running child; it is held only to change them, never while ffmpeg runs
// or a file is written. The queue file is written under a lock of its own,
// taken after the first is released.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "capture/ffmpeg_args.h"
#include "platform/ffbin.h"

namespace zentrel {

class Notifier;

namespace postprocess {

// The niceness the export's ffmpeg runs at: the lowest priority.
inline constexpr int kBackgroundPriority = 19;
// What an export writes before it is renamed to vertical.mp4. Hidden, and
// ending in ".mp4" so the encoder picks the same format.
inline constexpr const char* kPartialName = ".vertical.partial.mp4";
// The queue file's name in the program's state folder.
inline constexpr const char* kQueueFileName = "vertical-exports";
// How long stop() waits for a killed export to be cleaned up by its worker.
inline constexpr std::chrono::seconds kStopWait{5};
// The most copies that wait to be made, the running one included: a key
// pressed every few seconds for a whole session leaves minutes of work, not
// hours.
inline constexpr size_t kMaxWaiting = 10;

// One export. A plain value.
struct Job {
  std::filesystem::path input;   // the clip's landscape.mp4
  std::filesystem::path output;  // vertical.mp4 beside it

  bool operator==(const Job&) const = default;
};

// What the export worker is given once, at start-up.
struct Options {
  // Told of every failed export ("Couldn't make the vertical copy"); none:
  // failures are only logged.
  std::shared_ptr<Notifier> notifier;
  // Where unfinished exports are kept (written atomically, owner-only);
  // none: they are not kept.
  std::optional<std::filesystem::path> queue_file;
  // Told how many copies wait (the running one included) after each change,
  // on the thread that changed it, outside every lock; none: not told.
  std::function<void(size_t waiting)> on_waiting;
  // The encoder each export runs (the recording's); none: libx264.
  std::function<EncoderSetup()> video_encoder;
};

// {state}/zentrel/vertical-exports, {state} being $XDG_STATE_HOME when it
// is absolute, else ~/.local/state; none without a home.
std::optional<std::filesystem::path> default_queue_file();

class ExportQueue;

// The export queue of the program: its worker thread and its queue file.
// main makes one and hands it to the clip worker, which queues exports, and
// to Quit, which stops them.
class Exporter {
 public:
  // Exports run the ffmpeg `encoder` finds; it outlives this.
  Exporter(const ffbin::Locator& encoder, Options options);
  // Stops exporting (as stop() does).
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues, in their order, the exports the queue file holds from an
  // earlier run whose clip folder and input still exist (the others are
  // dropped, with an INFO line), the oldest kMaxWaiting of them (the others
  // are dropped and told). Call it once at start-up before any clip is
  // saved. Returns how many exports were resumed.
  size_t resume();

  // Queues `job` without waiting and records it in the queue file; refuses
  // it (a WARN line and a banner; its clip stays as it is) while kMaxWaiting
  // copies wait. The first job starts the worker thread "postprocess" (the
  // process stops with "spawning postprocess worker" if it cannot); jobs
  // run in the order queued, a failed one is logged at ERROR, told, and not
  // retried. After stop() jobs are only recorded. Returns whether it was
  // queued.
  bool enqueue(Job job);

  // How many copies wait to be made, the running one included.
  size_t waiting() const;

  // For Quit: stops exporting. A running ffmpeg is killed and its partial
  // file removed (waiting at most kStopWait for the worker); the running and
  // queued exports stay in the queue file for the next start. Later calls do
  // nothing more.
  void stop();

 private:
  const std::shared_ptr<ExportQueue> queue_;  // shared with its worker
};

// Runs one export of `input` into `output` with the ffmpeg `encoder` finds
// and waits for it: ffmpeg writes
// kPartialName beside `output`, which is renamed over `output` on success
// and removed on any failure. Errors: "ffmpeg not found", "running
// vertical re-encode" over the start failure, "ffmpeg vertical exited with
// status {status}", "ffmpeg vertical could not finish {output}: {cause}"
// (exit 0 after a failed final write), "moving the vertical copy into place
// as {output}". Paced by the machine's load (export_paced).
Result<void> encode_vertical(const ffbin::Locator& encoder, const std::filesystem::path& input,
                             const std::filesystem::path& output);

// Whether an export reads its input at the clip's native rate rather than
// as fast as it can: when the machine has no core to spare, that is when
// the load over the last minute exceeds the usable cores less one (or
// either is unknown: 0 cores).
bool export_paced(double load_1min, unsigned cores);
// The same for this machine now: /proc/loadavg against the cores this
// process may run on.
bool export_paced_now();

// The arguments after the program name: a centred full-height 9:16 crop
// scaled to 1080×1920 at 30 fps (uploaded to the card for VA-API), H.264
// from `setup` at 8 Mbit/s, sound copied, the input read at its native rate
// when `paced`.
std::vector<std::string> vertical_arguments(const std::filesystem::path& input,
                                            const std::filesystem::path& output, bool paced,
                                            const EncoderSetup& setup = {});

// Makes the child of `command` lower its own scheduling priority to
// kBackgroundPriority before it execs (after any step already set). The
// result of that call is ignored.
void set_background_priority(SpawnOptions& command);

// The queue file's content for `jobs` and back. The text is a header line
// and per job its input and output, each ended by a NUL byte (paths may hold
// any other byte). Parsing fails on another header or an odd field count.
std::string queue_text(const std::vector<Job>& jobs);
std::optional<std::vector<Job>> parse_queue_text(std::string_view text);

}  // namespace postprocess
}  // namespace zentrel
