#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zentrel {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

Error not_regular(const std::filesystem::path& path, mode_t mode) {
  return Error(fmt::format("{} is not a regular file ({})", path.string(), kind_of(mode)));
}

}  // namespace

Result<OwnedFd> open_regular_for_reading(const std::filesystem::path& path, Links links) {
  struct stat before;
  const int stat_result =
      links == Links::kFollow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
  if (stat_result != 0) return fail(errno_error("opening", path));
  if (!S_ISREG(before.st_mode)) return fail(not_regular(path, before.st_mode));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  OwnedFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail(errno_error("opening", path));
  // Swapped between the check and the open: judge what was opened.
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return fail(errno_error("opening", path));
  if (!S_ISREG(after.st_mode)) return fail(not_regular(path, after.st_mode));
  if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) return fail(errno_error("opening", path));
  return fd;
}

Result<OwnedFd> open_regular_for_appending(const std::filesystem::path& path) {
  struct stat before;
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return fail(not_regular(path, before.st_mode));
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0666));
  if (fd.get() < 0) return fail(errno_error("opening", path));
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return fail(errno_error("opening", path));
  if (!S_ISREG(after.st_mode)) return fail(not_regular(path, after.st_mode));
  if (::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) != 0)
    return fail(errno_error("opening", path));
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, Links links) {
  auto fd = open_regular_for_reading(path, links);
  if (!fd) return fail(std::move(fd.error()));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("reading", path));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace zentrel
