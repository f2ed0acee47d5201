#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

namespace zentrel {
namespace fs = std::filesystem;
namespace {

Result<void> write_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(os_error());
  return {};
}

// The file a write-through replaces: the link's target, relative links
// resolved against the link's folder.
Result<fs::path> resolve_link(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
  fs::path dest = fs::read_symlink(target, ec);
  if (ec) return fail(errno_error("reading link", target, ec));
  if (dest.is_relative()) dest = target.parent_path() / dest;
  if (!fs::exists(dest, ec))
    return fail(Error(os_error_text(ENOENT))
                    .context(fmt::format("{} is a link to {}, which does not exist",
                                         target.string(), dest.string())));
  return resolve_link(dest);
}

// Temporary names tried before giving up; the leftovers of killed
// processes hold a few at most.
constexpr int kNameAttempts = 100;

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
  static std::atomic<uint64_t> sequence{0};
  fs::path destination = target;
  if (options.write_through_link) {
    auto resolved = resolve_link(target);
    if (!resolved) return fail(std::move(resolved.error()));
    destination = std::move(*resolved);
  }
  fs::path temporary;
  const auto worded = [&](AtomicWriteWording wording, Error error) {
    return fail(wording ? std::move(error).context(wording(temporary, target)) : std::move(error));
  };
  const auto failure = [&](AtomicWriteWording wording, Error error) {
    ::unlink(temporary.c_str());
    return worded(wording, std::move(error));
  };

  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary = fs::path(destination).concat(fmt::format(".tmp.{}.{}", ::getpid(), ++sequence));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                options.mode);
    // A file left by a process killed mid-save, whose pid is ours now, may
    // hold the name: it is not ours to remove, so another name is tried.
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Nothing was created, so nothing is removed: the name may be another's.
  if (fd < 0) return worded(options.writing, os_error());
  auto written = write_and_sync(fd, bytes);
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written) return failure(options.writing, std::move(written.error()));
  if (close_errno != 0) return failure(options.writing, os_error(close_errno));
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    return failure(options.renaming, os_error());
  return {};
}

}  // namespace zentrel
