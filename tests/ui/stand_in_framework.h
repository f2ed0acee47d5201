// The stand-in update framework placed in a frameworks folder of the test's
// own, and its test hooks.
#pragma once

#include <dlfcn.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel::testing {

// "{frameworks}/Sparkle.framework".
inline std::filesystem::path framework_dir(const std::filesystem::path& frameworks) {
  return frameworks / "Sparkle.framework";
}

// Copies the stand-in library into `frameworks` as the update framework.
inline void install_stand_in(const std::filesystem::path& frameworks) {
  std::filesystem::create_directories(framework_dir(frameworks));
  std::filesystem::copy_file(build_dir() / "test_frameworks" / "Sparkle.framework" / "Sparkle",
                             framework_dir(frameworks) / "Sparkle");
}

// The stand-in's hook `name` once the bridge has loaded it from `frameworks`.
template <class Fn>
Fn stand_in_hook(const std::filesystem::path& frameworks, const char* name) {
  void* handle = ::dlopen((framework_dir(frameworks) / "Sparkle").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

using ChecksFn = int (*)();
using FindFn = bool (*)(const char* version, bool user_initiated);
using GentleFn = bool (*)();

}  // namespace zentrel::testing
