#include "clips/thumbnail.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/subprocess.h"
#include "platform/folders.h"

namespace zentrel::thumbnail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".jpg";
// What ffmpeg writes before the rename; hidden, and still a ".jpg" so
// ffmpeg picks its image writer.
constexpr std::string_view kPartialPrefix = ".partial-";

// FNV-1a over the path's bytes: stable across runs and builds, unlike
// std::hash.
uint64_t path_hash(const fs::path& path) {
  const std::string bytes = path.lexically_normal().native();
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string seconds_text(std::chrono::nanoseconds at) {
  const int64_t ms = std::max<int64_t>(0, at.count() / 1'000'000);
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// Keeps the newest kMaxThumbnails finished thumbnails; removes the rest and
// partial files an interrupted run left.
void trim(const fs::path& dir) {
  struct Found {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || !name.ends_with(kExtension)) continue;
    if (name.starts_with(kPartialPrefix)) {
      const auto age = fs::file_time_type::clock::now() - it->last_write_time(ec);
      if (!ec && age > std::chrono::minutes(1)) fs::remove(it->path(), ec);
      continue;
    }
    found.push_back({it->path(), it->last_write_time(ec)});
  }
  if (found.size() <= kMaxThumbnails) return;
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.modified > b.modified; });
  for (size_t i = kMaxThumbnails; i < found.size(); ++i) fs::remove(found[i].path, ec);
}

}  // namespace

std::optional<fs::path> folder() {
  auto cache = platform::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "zentrel" / "thumbnails";
}

std::optional<fs::path> path_for(const fs::path& clip) {
  auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("{:016x}{}", path_hash(clip), kExtension);
}

std::optional<fs::path> existing_for(const fs::path& clip) {
  auto path = path_for(clip);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

std::vector<std::string> command(const fs::path& ffmpeg, const fs::path& clip,
                                 std::chrono::nanoseconds at, const fs::path& out) {
  // Seeking before the input jumps to the key frame before `at` and decodes
  // on from there: fast, and exact enough for a still.
  std::vector<std::string> argv = {ffmpeg.string(), "-hide_banner", "-loglevel", "error",
                                   "-nostdin"};
  argv.insert(argv.end(), {"-ss", seconds_text(at), "-i", clip.string(), "-frames:v", "1", "-an"});
  argv.insert(argv.end(),
              {"-vf", fmt::format("scale={}:-2", kWidthPx), "-q:v", "4", "-y", out.string()});
  return argv;
}

Result<fs::path> make(const fs::path& ffmpeg, const fs::path& clip,
                      std::chrono::nanoseconds length) {
  auto final_path = path_for(clip);
  if (!final_path) return fail("no cache folder for thumbnails");
  const fs::path dir = final_path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errno_error("creating thumbnail folder", dir, ec));
  const fs::path partial =
      dir / fmt::format("{}{}-{}", kPartialPrefix, ::getpid(), final_path->filename().string());
  auto run = run_and_capture(command(ffmpeg, clip, length / 2, partial), kTimeLimit);
  const auto give_up = [&](Error error) -> Result<fs::path> {
    fs::remove(partial, ec);
    return fail(std::move(error).context(fmt::format("making the thumbnail of {}", clip.string())));
  };
  if (!run) return give_up(std::move(run.error()));
  if (!run->status.success())
    return give_up(Error(
        fmt::format("ffmpeg exited with status {}: {}", run->status.describe(), run->stderr_text)));
  if (!fs::is_regular_file(partial, ec) || fs::file_size(partial, ec) == 0)
    return give_up(Error("ffmpeg wrote no picture"));
  fs::rename(partial, *final_path, ec);
  if (ec) return give_up(errno_error("renaming", partial, ec));
  trim(dir);
  return *final_path;
}

}  // namespace zentrel::thumbnail
