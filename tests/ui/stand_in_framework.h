// The stand-in update framework placed in a bundle of the test's own, and
// its test hooks.
#pragma once

#include <dlfcn.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel::testing {

// "{bundle}/Contents/Frameworks/Sparkle.framework".
inline std::filesystem::path framework_dir(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "Frameworks" / "Sparkle.framework";
}

// Copies the stand-in library into `bundle` as its update framework.
inline void install_stand_in(const std::filesystem::path& bundle) {
  std::filesystem::create_directories(framework_dir(bundle));
  std::filesystem::copy_file(build_dir() / "test_frameworks" / "Sparkle.framework" / "Sparkle",
                             framework_dir(bundle) / "Sparkle");
}

// The stand-in's hook `name` once the bridge has loaded it from `bundle`.
template <class Fn>
Fn stand_in_hook(const std::filesystem::path& bundle, const char* name) {
  void* handle = ::dlopen((framework_dir(bundle) / "Sparkle").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

using ChecksFn = int (*)();
using FindFn = bool (*)(const char* version, bool user_initiated);
using GentleFn = bool (*)();

}  // namespace zentrel::testing
