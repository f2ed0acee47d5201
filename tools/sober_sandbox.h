// The Sober sandbox around the stand-in game: a private root that holds the
// flatpak's marker file, and the services companion Sober runs beside the
// game.
//
// Every process of a flatpak sandbox sees /.flatpak-info in its root; the
// stand-in gets one by running in a private mount namespace (root only)
// whose root is a small tmpfs with the machine's folders bound in, so that
// /proc/PID/root/.flatpak-info reads as it does for Sober's processes while
// every path the tests use stays where it was.
//
// Called from the stand-in's main thread before it starts anything else.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sober {

namespace fs = std::filesystem;

// As flatpak writes it for Sober (runtime as in Flathub's manifest).
inline constexpr const char* kFlatpakInfo =
    "[Application]\n"
    "name=org.vinegarhq.Sober\n"
    "runtime=runtime/org.gnome.Platform/x86_64/49\n";

inline std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A folder of the machine to cover with the new root inside our namespace
// only; nothing of the machine's own mounts changes.
inline std::string new_root_mount_point() {
  for (const char* candidate : {"/srv", "/media"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec) && fs::is_empty(candidate, ec)) return candidate;
  }
  return {};
}

// Moves this process into the private root. Empty on success, else why not.
inline std::string enter_flatpak_root() {
  if (::geteuid() != 0) return "a private mount namespace needs root";
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making / private");
  const std::string root = new_root_mount_point();
  if (root.empty()) return "no empty /srv or /media to mount the new root on";
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755,size=1m") != 0)
    return errno_text("mounting a tmpfs on " + root);
  // Every top-level folder of the machine, so a checkout anywhere (a CI
  // runner's /check, /work, /home) stays where the tests expect it.
  std::vector<fs::path> top_level;
  for (const fs::directory_entry& entry : fs::directory_iterator("/", ec))
    if (entry.path() != fs::path(root)) top_level.push_back(entry.path());
  for (const fs::path& dir : top_level) {
    const fs::path target = fs::path(root) / dir.filename();
    if (fs::is_symlink(dir, ec)) {  // merged /usr: /bin -> usr/bin
      fs::create_symlink(fs::read_symlink(dir, ec), target, ec);
      continue;
    }
    if (!fs::is_directory(dir, ec)) continue;
    fs::create_directory(target, ec);
    if (::mount(dir.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return errno_text("binding " + dir.string());
  }
  std::ofstream(fs::path(root) / ".flatpak-info") << kFlatpakInfo;
  if (::chroot(root.c_str()) != 0) return errno_text("chroot");
  if (::chdir(cwd.empty() ? "/" : cwd.c_str()) != 0 && ::chdir("/") != 0)
    return errno_text("chdir");
  return {};
}

// The companion beside this program's executable, as Sober has
// /app/bin/sober_services beside /app/bin/sober.
inline fs::path services_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "sober_services";
}

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts the companion as a child that ends with us; its pid, or -1. Our
// output stays ours: the child's goes to /dev/null.
inline pid_t start_services(std::vector<std::string> args) {
  const std::string program = services_program().string();
  args.insert(args.begin(), program);
  std::vector<char*> argv = argv_of(args);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
  if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, 1);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

inline void stop_services(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Becomes the companion (settings open, no game): same pid, another program.
inline std::string become_services(std::vector<std::string> args) {
  const std::string program = services_program().string();
  args.insert(args.begin(), program);
  std::vector<char*> argv = argv_of(args);
  ::execv(program.c_str(), argv.data());
  return errno_text("running " + program);
}

}  // namespace sober
