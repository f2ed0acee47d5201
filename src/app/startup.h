// Start-up steps that belong to no other module.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace zentrel::startup {

// Where the install-image check looks; the real values are macOS's.
struct EjectRoots {
  std::filesystem::path volumes_dir = "/Volumes";
  std::string applications_prefix = "/Applications/";
  std::string volumes_prefix = "/Volumes/";
  std::filesystem::path detach_program = "/usr/bin/hdiutil";
};

// When the program runs from the applications folder, detaches every mounted
// volume whose name contains "Zentrel" (the install image it was copied
// from). Children are started and not waited for; every failure is ignored.
// Skipped by the caller inside the App Sandbox. Returns how many detach
// commands were started.
size_t detach_install_volumes_if_present();
size_t detach_install_volumes_if_present(const std::string& exe_path, const EjectRoots& roots);

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so odd folder names read unambiguously in the log.
std::string quoted_for_log(const std::string& text);

}  // namespace zentrel::startup
