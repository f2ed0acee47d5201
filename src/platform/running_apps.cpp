#include "platform/running_apps.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "platform/known_programs.h"
#include "platform/main_thread.h"

namespace zentrel::platform {
namespace {

namespace fs = std::filesystem;

// Launches are seen within a second; the tray's refresh reads what the
// latest look found.
constexpr std::chrono::milliseconds kPollInterval{1000};
// A process long past its start rarely runs another program (exec): the
// watcher looks at a fifth of the exe links each time, so such a change
// shows within five looks, for a fifth of the cost.
constexpr int kExeEveryLooks = 5;

// Enough for argv[0] and for the few lines of a .flatpak-info.
constexpr size_t kSmallFileBytes = 4096;
// The environment of a process is capped by the kernel's argument limit.
constexpr size_t kEnvironBytes = 256 * 1024;

// Up to `max_bytes` of a file, or the errno of opening it. A read error
// part-way keeps what came before it.
std::expected<std::string, int> read_prefix(const std::string& path, size_t max_bytes) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Last component of a path, splitting at '\' too: argv[0] of a Windows
// program under Wine is a path like "C:\...\RobloxPlayerBeta.exe".
std::string_view basename_of(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The /proc/PID/exe link's target; none for kernel threads and other
// users' processes.
std::optional<std::string> exe_target(const std::string& dir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

std::optional<std::string> executable_name(const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  std::string_view path = *target;
  // The link of a process whose program file was replaced or removed.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(basename_of(path));
}

std::optional<std::string> process_name(const std::string& dir) {
  auto comm = read_prefix(dir + "/comm", kSmallFileBytes);
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();
  return *comm;
}

std::optional<std::string> argv0_name(const std::string& dir) {
  auto cmdline = read_prefix(dir + "/cmdline", kSmallFileBytes);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  std::string_view argv0(cmdline->c_str());  // up to the first NUL
  return std::string(basename_of(argv0));
}

// Windows file names ignore letter case, and Wine launchers write the
// program's name in whatever case its path has ("robloxstudiobeta.exe");
// Linux names and flatpak ids are compared exactly.
bool is_windows_program(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() < kExe.size()) return false;
  const std::string_view tail = name.substr(name.size() - kExe.size());
  return std::ranges::equal(tail, kExe, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::optional<ClientKind> client_named(KnownPrograms programs, std::string_view name) {
  if (auto known = find_known_program(programs, name, /*ignore_case=*/is_windows_program(name)))
    return known->kind;
  return std::nullopt;
}

// "name=" of the [Application] group of a flatpak's .flatpak-info.
std::optional<std::string> flatpak_name_from_info(std::string_view text) {
  bool in_application = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
    } else if (in_application && line.starts_with("name=") && line.size() > 5) {
      return std::string(line.substr(5));
    }
  }
  return std::nullopt;
}

std::optional<std::string> flatpak_id_from_environ(std::string_view env_block) {
  constexpr std::string_view kKey = "FLATPAK_ID=";
  while (!env_block.empty()) {
    size_t end = env_block.find('\0');
    std::string_view entry = env_block.substr(0, end);
    env_block = end == std::string_view::npos ? std::string_view() : env_block.substr(end + 1);
    if (entry.starts_with(kKey) && entry.size() > kKey.size())
      return std::string(entry.substr(kKey.size()));
  }
  return std::nullopt;
}

// Every flatpak sandbox has /.flatpak-info. Only when the process's root
// cannot be entered is its environment read instead: that read is costly and
// nearly always refused for the same reason.
std::optional<std::string> flatpak_id(const std::string& dir) {
  auto info = read_prefix(dir + "/root/.flatpak-info", kSmallFileBytes);
  if (info) return flatpak_name_from_info(*info);
  if (info.error() == ENOENT || info.error() == ENOTDIR) return std::nullopt;
  if (auto env_block = read_prefix(dir + "/environ", kEnvironBytes))
    return flatpak_id_from_environ(*env_block);
  return std::nullopt;
}

// What /proc/PID/stat says of a process: when it started, whether it has
// left its program (a zombie, state Z, or dead, X: its exe link no longer
// reads, yet its comm still names what it ran) and its comm. The fields
// follow the comm in parentheses, which may itself hold ')'.
struct ProcStat {
  uint64_t start_ticks = 0;  // clock ticks since boot
  bool exited = false;
  std::string comm;
};

std::optional<ProcStat> read_stat(const std::string& dir) {
  auto fields = read_prefix(dir + "/stat", kSmallFileBytes);
  if (!fields) return std::nullopt;
  const size_t comm_begin = fields->find('(');
  const size_t comm_end = fields->rfind(')');
  if (comm_begin == std::string::npos || comm_end == std::string::npos ||
      comm_end < comm_begin || comm_end + 2 >= fields->size())
    return std::nullopt;
  ProcStat stat;
  stat.comm = fields->substr(comm_begin + 1, comm_end - comm_begin - 1);
  const char state = (*fields)[comm_end + 2];
  stat.exited = state == 'Z' || state == 'X';
  // The start time is field 22; the state is field 3.
  std::string_view rest = std::string_view(*fields).substr(comm_end + 2);
  for (int field = 3; field < 22 && !rest.empty(); ++field) {
    const size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    stat.start_ticks = stat.start_ticks * 10 + static_cast<uint64_t>(c - '0');
  }
  return stat;
}

// Reads as little as it can, since a scan covers every new process. The
// executable names the program; comm stands in only for an unreadable exe
// link (its 15-character cut hides "RobloxPlayerBeta"), and argv[0] counts
// where it names a Windows program (the executable is then Wine's loader)
// or the exe link cannot be read. A flatpak's id names the sandbox, not the
// program: every process in it (its launcher, helpers, dialogs, children)
// shares it, so it never stands for a known program.
RunningApp identify(KnownPrograms programs, pid_t pid, const std::string& dir,
                    const std::optional<std::string>& exe, const std::optional<ProcStat>& stat) {
  RunningApp app{.pid = pid};
  if (!exe && stat && stat->exited) return app;
  const std::optional<std::string> comm =
      stat ? std::optional<std::string>(stat->comm) : process_name(dir);
  if (auto name = exe ? exe : comm) {
    app.client = client_named(programs, *name);
    app.executable = std::move(*name);
  }
  if (!app.client) {
    if (auto argv0 = argv0_name(dir); argv0 && (!exe || is_windows_program(*argv0))) {
      app.client = client_named(programs, *argv0);
      if (app.client) app.executable = std::move(*argv0);
    }
  }
  app.sandbox = flatpak_id(dir);
  return app;
}

std::optional<pid_t> parse_pid(const char* name) {
  pid_t pid = 0;
  if (!*name) return std::nullopt;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9' || pid > (INT_MAX - 9) / 10) return std::nullopt;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

// "NSpid:" of /proc/PID/status: the process's pid in each pid namespace it
// is in, outermost first. A flatpak's processes live in a namespace of their
// own, and their windows carry the innermost one.
std::vector<pid_t> namespace_pids(const std::string& dir) {
  auto status = read_prefix(dir + "/status", kSmallFileBytes);
  if (!status) return {};
  constexpr std::string_view kKey = "\nNSpid:";
  const size_t at = status->find(kKey);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(*status).substr(at + kKey.size());
  rest = rest.substr(0, rest.find('\n'));
  std::vector<pid_t> pids;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (word.empty()) break;
    if (auto value = parse_pid(std::string(word).c_str())) pids.push_back(*value);
  }
  return pids;
}

// What launches and terminations are told by: a process's client kind and
// sandbox.
struct Identity {
  std::optional<ClientKind> client;
  std::optional<std::string> sandbox;
  bool operator==(const Identity&) const = default;
};

// pid → identity of the processes that have one.
using Identified = std::map<pid_t, Identity>;

Identified identified(const std::vector<RunningApp>& apps) {
  Identified out;
  for (const auto& app : apps)
    if (app.has_identity()) out.emplace(app.pid, Identity{app.client, app.sandbox});
  return out;
}

class ProcRunningApps final : public RunningApps {
 public:
  ProcRunningApps(KnownPrograms programs, fs::path proc_root,
                  std::chrono::milliseconds poll_interval)
      : scanner_(programs, std::move(proc_root), ::getuid(), kExeEveryLooks),
        poll_interval_(poll_interval) {}

  ~ProcRunningApps() override {
    std::thread watcher;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      watcher = std::move(watcher_);
    }
    wake_.notify_all();
    if (watcher.joinable()) watcher.join();
  }

  std::vector<RunningApp> running_applications() override {
    {
      MutexLock lock(mu_);
      if (latest_) return *latest_;
    }
    return look();
  }

  void add_observer(ProcessEvent event, Handler handler) override {
    MutexLock lock(mu_);
    (event == ProcessEvent::kStarted ? on_launch_ : on_terminate_)
        .push_back(std::move(handler));
    if (watcher_.joinable()) return;
    // Processes already running when observing starts are not launches.
    auto baseline = std::make_shared<const std::vector<RunningApp>>(look());
    latest_ = baseline;
    watcher_ = spawn_thread([this, known = identified(*baseline)]() mutable {
      poll(std::move(known));
    });
  }

 private:
  std::vector<RunningApp> look() {
    MutexLock lock(scan_mu_);
    return scanner_.scan();
  }

  // True when the object is going away.
  bool sleep() {
    MutexLock lock(mu_);
    return wake_.wait_for(mu_, poll_interval_, [this] {
      mu_.assert_held();
      return stopping_;
    });
  }

  void poll(Identified known) {
    while (!sleep()) {
      auto apps = std::make_shared<const std::vector<RunningApp>>(look());
      Identified now = identified(*apps);
      {
        // Published before the events, which the handlers answer by asking.
        MutexLock lock(mu_);
        latest_ = std::move(apps);
      }
      for (const auto& [pid, id] : known) {
        auto it = now.find(pid);
        if (it == now.end() || it->second != id) deliver(ProcessEvent::kExited);
      }
      for (const auto& [pid, id] : now) {
        auto it = known.find(pid);
        if (it == known.end() || it->second != id) deliver(ProcessEvent::kStarted);
      }
      known = std::move(now);
    }
  }

  void deliver(ProcessEvent event) {
    std::vector<Handler> handlers;
    {
      MutexLock lock(mu_);
      handlers = event == ProcessEvent::kStarted ? on_launch_ : on_terminate_;
    }
    if (handlers.empty()) return;
    // The handlers are copied so the posted work does not depend on this object.
    post_to_main([handlers = std::move(handlers)] {
      for (const auto& handler : handlers) handler();
    });
  }

  // One look at a time; taken after mu_ where both are held.
  Mutex scan_mu_;
  ProcScanner scanner_ GUARDED_BY(scan_mu_);
  const std::chrono::milliseconds poll_interval_;

  Mutex mu_;
  CondVar wake_;
  // The watcher's latest look; none until observing starts.
  std::shared_ptr<const std::vector<RunningApp>> latest_ GUARDED_BY(mu_);
  std::vector<Handler> on_launch_ GUARDED_BY(mu_);
  std::vector<Handler> on_terminate_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread watcher_ GUARDED_BY(mu_);
};

// Who a process is by its /proc/PID/stat and exe link: while these stay the
// same, so does what it was read as.
struct Signature {
  std::optional<ProcStat> stat;
  std::optional<std::string> exe;

  bool same_as(const Signature& other) const {
    if (exe != other.exe || stat.has_value() != other.stat.has_value()) return false;
    return !stat || (stat->start_ticks == other.stat->start_ticks &&
                     stat->exited == other.stat->exited && stat->comm == other.stat->comm);
  }
};

// A process runs this long before what it shows is trusted to stay.
constexpr uint64_t kSettleSeconds = 10;

uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  static const uint64_t kTicksPerSecond = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond +
         static_cast<uint64_t>(now.tv_nsec) * kTicksPerSecond / 1'000'000'000;
}

}  // namespace

// Each process seen at the last look, ours or not. A /proc entry's inode
// number comes with the listing at no cost and is new for every new process
// (and now and then when the kernel drops an unused entry from its cache);
// only then is /proc/PID/stat read, which costs the kernel ten times as much.
struct ProcScanner::Known {
  struct Process {
    ino_t inode = 0;
    bool ours = false;
    bool settled = false;
    uint64_t look = 0;    // the latest look that saw it
    Signature signature;  // ours only
    RunningApp app;       // ours only
    std::chrono::steady_clock::time_point first_seen;  // others only
  };
  std::unordered_map<pid_t, Process> processes;
  uint64_t looks = 0;
};

ProcScanner::ProcScanner(KnownPrograms programs, fs::path proc_root, uid_t owner,
                         int exe_every_looks)
    : programs_(programs),
      proc_root_(std::move(proc_root)),
      owner_(owner),
      exe_every_looks_(std::max(exe_every_looks, 1)),
      known_(std::make_unique<Known>()) {}
ProcScanner::~ProcScanner() = default;
ProcScanner::ProcScanner(ProcScanner&&) noexcept = default;
ProcScanner& ProcScanner::operator=(ProcScanner&&) noexcept = default;

namespace {

// Whether `known`, seen at the last look, is still the process it was read
// as and can be taken without reading it again. `exe_turn`: its exe link is
// to be looked at in this look.
bool still_the_same(ProcScanner::Known::Process& known, bool exe_turn, ino_t inode,
                    const std::string& path) {
  if (!known.settled) return false;
  if (!known.ours) return inode == known.inode;
  // A program that runs another (exec) keeps its pid, entry and start time;
  // the exe link tells.
  if ((exe_turn || inode != known.inode) && exe_target(path) != known.signature.exe) return false;
  if (inode == known.inode && inode != 1) return true;  // 1: the kernel gave no inode
  // A new entry for a pid: reused, unless the start time and the rest agree.
  const Signature now{read_stat(path), known.signature.exe};
  if (!now.same_as(known.signature)) return false;
  known.inode = inode;
  return true;
}

}  // namespace

std::vector<RunningApp> ProcScanner::scan() {
  std::vector<RunningApp> apps;
  last_read_count_ = 0;
  DIR* dir = ::opendir(proc_root_.c_str());
  if (!dir) {
    known_->processes.clear();
    return apps;
  }
  const uint64_t look = ++known_->looks;
  const std::string root = proc_root_.string() + "/";
  const uint64_t now_ticks = ticks_since_boot();
  const uint64_t settle_ticks = kSettleSeconds * static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto now = std::chrono::steady_clock::now();
  auto& processes = known_->processes;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string path = root + entry->d_name;
    auto [seen, is_new] = processes.try_emplace(*pid);
    Known::Process& process = seen->second;
    // A share of the processes has its exe link looked at in each look.
    const bool exe_turn = (look + static_cast<uint64_t>(*pid)) % exe_every_looks_ == 0;
    if (!is_new && still_the_same(process, exe_turn, entry->d_ino, path)) {
      process.look = look;
      if (process.ours) apps.push_back(process.app);
      continue;
    }
    const bool was_other = !is_new && !process.ours;
    const auto first_seen = process.first_seen;
    process = {.inode = entry->d_ino, .look = look};
    // A process's folder belongs to the user the process runs as.
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) {
      processes.erase(seen);
      continue;
    }
    if (info.st_uid != owner_) {
      // Another user's process becomes ours only by a program run as root
      // changing its user, which such programs do right after starting.
      process.first_seen = was_other ? first_seen : now;
      process.settled = now - process.first_seen >= std::chrono::seconds(kSettleSeconds);
      continue;
    }
    ++last_read_count_;
    process.ours = true;
    process.signature = {read_stat(path), exe_target(path)};
    const std::optional<ProcStat>& stat = process.signature.stat;
    process.settled = stat && now_ticks >= stat->start_ticks &&
                      now_ticks - stat->start_ticks >= settle_ticks;
    process.app = identify(programs_, *pid, path, executable_name(process.signature.exe), stat);
    // Only a program with an identity may own a window we look for.
    if (process.app.has_identity()) process.app.namespace_pids = namespace_pids(path);
    apps.push_back(process.app);
  }
  ::closedir(dir);
  std::erase_if(processes, [look](const auto& entry) { return entry.second.look != look; });
  return apps;
}

std::vector<RunningApp> scan_proc(KnownPrograms programs, const fs::path& proc_root, uid_t owner) {
  return ProcScanner(programs, proc_root, owner).scan();
}

std::shared_ptr<RunningApps> make_proc_running_apps(KnownPrograms programs, fs::path proc_root,
                                                    std::chrono::milliseconds poll_interval) {
  return std::make_shared<ProcRunningApps>(programs, std::move(proc_root), poll_interval);
}

std::shared_ptr<RunningApps> make_system_running_apps(KnownPrograms programs) {
  return make_proc_running_apps(programs, "/proc", kPollInterval);
}

}  // namespace zentrel::platform
