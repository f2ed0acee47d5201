#include "app/startup.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/subprocess.h"
#include "platform/folders.h"

namespace zentrel::startup {
namespace fs = std::filesystem;

size_t detach_install_volumes_if_present() {
  auto exe = platform::current_exe();
  if (!exe) return 0;
  return detach_install_volumes_if_present(exe->string(), EjectRoots{});
}

size_t detach_install_volumes_if_present(const std::string& exe_path, const EjectRoots& roots) {
  // Running from a mounted volume (the image itself): nothing to eject.
  if (exe_path.starts_with(roots.volumes_prefix)) return 0;
  if (!exe_path.starts_with(roots.applications_prefix)) return 0;
  std::error_code ec;
  fs::directory_iterator it(roots.volumes_dir, ec);
  if (ec) return 0;
  size_t started = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.find("Zentrel") == std::string::npos) continue;
    const std::string volume = it->path().string();
    spdlog::info("auto-ejecting install DMG at {}", volume);
    auto child = Subprocess::spawn(
        SpawnOptions{.argv = {roots.detach_program.string(), "detach", volume, "-quiet"},
                     .stdin_mode = Stdio::kNull,
                     .stdout_mode = Stdio::kNull,
                     .stderr_mode = Stdio::kNull});
    if (!child) continue;
    child->detach();
    ++started;
  }
  return started;
}

std::string quoted_for_log(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace zentrel::startup
