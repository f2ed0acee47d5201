#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/parse.h"
#include "base/regular_file.h"
#include "notifications/banners.h"
#include "notifications/texts.h"
#include "platform/clip_bus.h"
#include "platform/folders.h"
#include "platform/main_thread.h"

namespace zentrel::single_instance {
namespace fs = std::filesystem;

namespace {

// How long a second launch waits for the running copy's answer.
constexpr int kShowTimeoutMs = 3000;

// The lock this process holds, from the start to the end of the run.
Mutex g_held_mu;
std::optional<PidLock> g_held GUARDED_BY(g_held_mu);

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One attempt: the lock on the file now at `pid_file`, none when another
// holds it, or an error. `moved` is set when the locked file is no longer
// the one at that path (its holder removed it meanwhile).
Result<std::optional<OwnedFd>> lock_once(const fs::path& pid_file, bool& moved) {
  // Never through a link, into a FIFO or into someone else's file.
  OwnedFd fd(::open(pid_file.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return fail(errno_error("opening", pid_file));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("inspecting", pid_file));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())
    return fail(Error(pid_file.string() + " is not a file of ours"));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<OwnedFd>();
    return fail(errno_error("locking", pid_file));
  }
  struct stat now;
  moved = ::lstat(pid_file.c_str(), &now) != 0 || !same_file(st, now);
  return std::optional<OwnedFd>(std::move(fd));
}

// The folder "zentrel" in the runtime folder, or why there is none.
Result<platform::PrivateDir> runtime_folder() {
  const std::optional<fs::path> runtime = platform::runtime_dir();
  if (!runtime) return fail("the session has no runtime folder (XDG_RUNTIME_DIR)");
  return platform::open_private_dir(*runtime, {"zentrel"});
}

[[noreturn]] void exit_as_second_copy(const std::optional<int64_t>& other) {
  spdlog::info("another instance is running (pid {}); exiting",
               other ? std::to_string(*other) : std::string("unknown"));
  spdlog::default_logger()->flush();
  std::exit(0);
}

// The banner a second launch shows itself when the running copy cannot.
void post_already_running(notify::Banners& banners) {
  // Exiting at once would drop the banner on its way to the server.
  if (!banners.already_running(std::chrono::seconds(3)))
    spdlog::warn("the notification server did not take the banner in time");
}

// The holder of the bus name exists: it shows itself, or this copy posts
// the banner for it.
[[noreturn]] void defer_to_bus_holder(const platform::NameClaim& claim, notify::Banners& banners) {
  switch (platform::ask_running_copy_to_show(kShowTimeoutMs)) {
    case platform::ShowAnswer::kShown:
      break;
    case platform::ShowAnswer::kNoAnswer:
      // It has the call and may still answer: a banner of ours could be a
      // second one.
      spdlog::warn("the running copy did not answer within {} ms", kShowTimeoutMs);
      break;
    case platform::ShowAnswer::kNotShown:
      post_already_running(banners);
      break;
  }
  exit_as_second_copy(claim.owner_pid);
}

Mutex g_later_mu;
std::function<void()> g_later_launch GUARDED_BY(g_later_mu);

// Asked by a later launch: the running copy says where it is, and shows its
// window (a launch from the application menu expects one).
void show_again(notify::Banners& banners) {
  spdlog::info("relaunch intercepted — already running");
  banners.send(notify::texts::kAlreadyRunning);
  std::function<void()> show;
  {
    MutexLock lock(g_later_mu);
    show = g_later_launch;
  }
  if (show) show();
}

}  // namespace

void on_later_launch(std::function<void()> show) {
  MutexLock lock(g_later_mu);
  g_later_launch = std::move(show);
}

Result<fs::path> pid_file_of(const platform::TempFolder& temp) {
  auto runtime = runtime_folder();
  if (runtime) return runtime->path() / kPidFileName;
  if (platform::runtime_dir())
    spdlog::warn("pid file: {}; using the temporary folder", runtime.error().chain());
  auto ours = temp.open();
  if (!ours) return fail(std::move(ours.error()));
  return ours->path() / kPidFileName;
}

std::optional<pid_t> recorded_pid(const fs::path& pid_file) {
  // Never read through a link or from a FIFO.
  auto text = read_regular_file(pid_file, Links::kRefuse);
  if (!text) return std::nullopt;
  const std::optional<int32_t> pid = parse_decimal<int32_t>(ascii::trim(*text));
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

Result<std::optional<PidLock>> lock_pid_file(const fs::path& pid_file) {
  // A holder that removes the file as we open it leaves us a lock on a file
  // nobody else sees: open the new one.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool moved = false;
    auto locked = lock_once(pid_file, moved);
    if (!locked) return fail(std::move(locked.error()));
    if (!*locked) return std::optional<PidLock>();
    if (moved) continue;
    OwnedFd fd = std::move(**locked);
    const std::string text = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) < 0)
      spdlog::warn("pid file {}: {}", pid_file.string(), os_error_text(errno));
    return std::optional<PidLock>(PidLock{.fd = std::move(fd), .path = pid_file});
  }
  return fail(Error(pid_file.string() + " kept being replaced while it was locked"));
}

void ensure_only_one_or_exit(const platform::TempFolder& temp, notify::Banners& banners) {
  // The bus connection needs the application object.
  platform::ensure_application();
  const platform::NameClaim claim = platform::claim_bus_name([&banners] { show_again(banners); });
  if (claim.state == platform::NameClaim::kTaken) defer_to_bus_holder(claim, banners);
  if (claim.state == platform::NameClaim::kNoBus)
    spdlog::info("no session bus ({}): the pid file's lock alone keeps out a second copy",
                 claim.detail);

  const Result<fs::path> place = pid_file_of(temp);
  if (!place) {
    // File errors never stop a start.
    spdlog::warn("no pid file, so a second copy is not stopped: {}", place.error().chain());
    return;
  }
  auto locked = lock_pid_file(*place);
  if (!locked) {
    spdlog::warn("no pid file lock, so a second copy is not stopped: {}", locked.error().chain());
    return;
  }
  if (!*locked) {
    // Another session's copy (another bus, or none): it cannot be asked.
    post_already_running(banners);
    const std::optional<pid_t> other = recorded_pid(*place);
    exit_as_second_copy(other ? std::optional<int64_t>(*other) : std::nullopt);
  }
  MutexLock lock(g_held_mu);
  g_held = std::move(**locked);
}

void remove_own_pid_file(const platform::TempFolder& temp) {
  {
    MutexLock lock(g_held_mu);
    if (g_held) {
      // Only the file still locked: a later copy's never goes. The lock
      // itself stays until the process ends.
      struct stat held, now;
      if (::fstat(g_held->fd.get(), &held) == 0 && ::lstat(g_held->path.c_str(), &now) == 0 &&
          same_file(held, now))
        ::unlink(g_held->path.c_str());
      return;
    }
  }
  const Result<fs::path> pid_file = pid_file_of(temp);
  if (!pid_file) return;
  if (recorded_pid(*pid_file) == ::getpid()) ::unlink(pid_file->c_str());
}

}  // namespace zentrel::single_instance
