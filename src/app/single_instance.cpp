#include "app/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/parse.h"
#include "base/regular_file.h"
#include "notifications/banners.h"
#include "platform/folders.h"

namespace zentrel::single_instance {
namespace fs = std::filesystem;

namespace {

std::optional<int32_t> read_pid(const fs::path& pid_file) {
  // The temporary folder may be shared: a FIFO or link planted here must
  // neither hang start-up nor be read through.
  auto text = read_regular_file(pid_file, Links::kRefuse);
  if (!text) return std::nullopt;
  const std::string_view s = ascii::trim(*text);
  if (s.empty()) return std::nullopt;
  return parse_decimal<int32_t>(s);
}

// The executable link of `proc_dir`, without the " (deleted)" mark the
// kernel adds once the file was replaced (an update installed while running).
std::optional<std::string> exe_link(const std::string& proc_dir) {
  std::error_code ec;
  std::string target = fs::read_symlink(proc_dir + "/exe", ec).string();
  if (ec) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace

bool runs_this_program(pid_t pid) {
  const std::string theirs = "/proc/" + std::to_string(pid);
  struct stat a {
  }, b{};
  if (::stat((theirs + "/exe").c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return true;
  const auto their_path = exe_link(theirs);
  const auto our_path = exe_link("/proc/self");
  return their_path && our_path && *their_path == *our_path;
}

std::optional<pid_t> other_instance(const fs::path& pid_file) {
  const std::optional<int32_t> pid = read_pid(pid_file);
  // Zero and negative ids would address process groups, not one process.
  if (!pid || *pid <= 0 || *pid == ::getpid()) return std::nullopt;
  if (::kill(*pid, 0) != 0) return std::nullopt;
  if (!runs_this_program(*pid)) return std::nullopt;
  return *pid;
}

void record_own_pid(const fs::path& pid_file) {
  // Never written through a link, into a FIFO or into someone else's file.
  OwnedFd fd(::open(pid_file.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return;
  const std::string text = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) != 0) return;
  (void)!::write(fd.get(), text.data(), text.size());
}

Result<fs::path> pid_file_of(const platform::TempFolder& temp) {
  if (const std::optional<fs::path> runtime = platform::runtime_dir()) {
    auto ours = platform::open_private_dir(*runtime, {"zentrel"});
    if (!ours) return fail(std::move(ours.error()));
    return ours->path() / kPidFileName;
  }
  const Result<fs::path>& folder = temp.root();
  if (!folder) return fail(folder.error());
  return *folder / kPidFileName;
}

void remove_own_pid_file(const platform::TempFolder& temp) {
  const Result<fs::path> pid_file = pid_file_of(temp);
  if (!pid_file) return;
  if (read_pid(*pid_file) == ::getpid()) ::unlink(pid_file->c_str());
}

void ensure_only_one_or_exit(const platform::TempFolder& temp, notify::Banners& banners) {
  const Result<fs::path> place = pid_file_of(temp);
  if (!place) {
    // File errors never stop a start.
    spdlog::warn("no pid file, so a second copy is not stopped: {}", place.error().chain());
    return;
  }
  const fs::path& pid_file = *place;
  if (const std::optional<pid_t> other = other_instance(pid_file)) {
    spdlog::info("another instance is running (pid {}); exiting", *other);
    // Exiting at once would drop the banner on its way to the server.
    if (!banners.already_running(std::chrono::seconds(3)))
      spdlog::warn("the notification server did not take the banner in time");
    spdlog::default_logger()->flush();
    std::exit(0);
  }
  record_own_pid(pid_file);
}

}  // namespace zentrel::single_instance
