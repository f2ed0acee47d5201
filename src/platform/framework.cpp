#include "platform/framework.h"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

#include "platform/folders.h"
#include "platform/framework_abi.h"

namespace zentrel::platform {
namespace fs = std::filesystem;

fs::path frameworks_dir_for(const fs::path& exe) {
  return exe.parent_path().parent_path() / "lib" / "zentrel" / "frameworks";
}

std::optional<fs::path> frameworks_dir() {
  const std::optional<fs::path> exe = current_exe();
  if (!exe) return std::nullopt;
  return frameworks_dir_for(*exe);
}

std::optional<FrameworkBundle> FrameworkBundle::with_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  fs::path library = path / path.stem();
  if (!fs::is_regular_file(library, ec)) return std::nullopt;
  return FrameworkBundle(std::move(library));
}

Result<void> FrameworkBundle::load() {
  if (handle_) return {};
  // RTLD_LOCAL: the framework's symbols stay out of the program's namespace.
  void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(why ? why : "dlopen failed");
  }
  if (!::dlsym(handle, ZENTREL_FRAMEWORK_CLASSES_SYMBOL)) {
    ::dlclose(handle);
    return fail(library_.string() + " lists no classes");
  }
  handle_ = handle;
  return {};
}

const void* FrameworkBundle::class_named(std::string_view name) const {
  if (!handle_) return nullptr;
  auto classes = reinterpret_cast<ZentrelFrameworkClassesFn>(
      ::dlsym(handle_, ZENTREL_FRAMEWORK_CLASSES_SYMBOL));
  if (!classes) return nullptr;
  for (const ZentrelFrameworkClass* entry = classes(); entry && entry->name; ++entry) {
    if (name == entry->name) return entry->descriptor;
  }
  return nullptr;
}

}  // namespace zentrel::platform
