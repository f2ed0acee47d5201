// A /proc-shaped tree of real files, for the process scan: each process
// folder holds what the kernel shows of a process (exe link, comm, cmdline,
// stat, status and, for a sandboxed one, its root's .flatpak-info).
// Not thread-safe; the tree belongs to its caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zentrel::testing {

struct FakeProcess {
  pid_t pid = 0;
  std::optional<std::string> exe_target;  // none: the link cannot be read
  std::string comm;
  std::string cmdline;  // NULs between arguments
  std::optional<std::string> flatpak_info;
  char state = 'S';
  uint64_t start_ticks = 100;  // clock ticks since boot, as field 22 of stat
};

// Writes (or rewrites in place) `process`'s folder under `root`.
void write_fake_process(const std::filesystem::path& root, const FakeProcess& process);

// Clock ticks since boot now, as /proc/PID/stat counts a start time.
uint64_t boot_ticks_now();

}  // namespace zentrel::testing
