#include "support/fake_proc.h"

#include <time.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "support/test_support.h"

namespace zentrel::testing {

namespace fs = std::filesystem;

void write_fake_process(const fs::path& root, const FakeProcess& p) {
  const fs::path d = root / std::to_string(p.pid);
  fs::create_directories(d);
  std::error_code ignored;
  fs::remove(d / "exe", ignored);
  if (p.exe_target) fs::create_symlink(*p.exe_target, d / "exe");
  write_file(d / "comm", p.comm + "\n");
  write_file(d / "cmdline", p.cmdline.empty() ? "" : p.cmdline + '\0');
  // As the kernel writes it: pid, comm in parentheses, state, then fields 4
  // to 21 and the start time as field 22.
  write_file(d / "stat", fmt::format("{} ({}) {} 1 1 1 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 "
                                     "{} 1000 100\n",
                                     p.pid, p.comm, p.state, p.start_ticks));
  fs::remove_all(d / "root", ignored);
  if (p.flatpak_info) write_file(d / "root" / ".flatpak-info", *p.flatpak_info);
  write_file(d / "status", fmt::format("Name:\t{}\nNSpid:\t{}{}\n", p.comm, p.pid,
                                       p.flatpak_info ? "\t2" : ""));
}

uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * per_second +
         static_cast<uint64_t>(now.tv_nsec) * per_second / 1'000'000'000;
}

}  // namespace zentrel::testing
