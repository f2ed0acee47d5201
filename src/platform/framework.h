// Frameworks loaded at run time from the program's own library folder
// ("{prefix}/lib/zentrel/frameworks/{Name}.framework", whose library file is
// "{Name}"), with their classes found by name. The Debian package carries
// none: the package manager brings updates.
//
// Loading is done once per framework on the main thread; a loaded library
// stays loaded for the process. Class descriptors stay valid as long.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrel::platform {

// Where frameworks are looked for: "{prefix}/lib/zentrel/frameworks" for the
// program at "{prefix}/bin/zentrel" (for /usr/bin/zentrel,
// /usr/lib/zentrel/frameworks); none when the program's path is unknown.
std::optional<std::filesystem::path> frameworks_dir();
// The same for the program at `exe`.
std::filesystem::path frameworks_dir_for(const std::filesystem::path& exe);

// A framework folder that holds its library file.
class FrameworkBundle {
 public:
  // None when `path` is not a folder or lacks the library file named after it.
  static std::optional<FrameworkBundle> with_path(const std::filesystem::path& path);

  // Loads the library (dlopen) and reads its class list. Errors carry the
  // loader's description.
  Result<void> load();

  // The descriptor of the class `name`, or null when the library has none or
  // is not loaded.
  const void* class_named(std::string_view name) const;

 private:
  explicit FrameworkBundle(std::filesystem::path library) : library_(std::move(library)) {}
  std::filesystem::path library_;
  void* handle_ = nullptr;  // never closed
};

}  // namespace zentrel::platform
