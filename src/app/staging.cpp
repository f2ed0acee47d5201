// What earlier runs left in the staging folder: removed, or handed back as
// the clips they did not finish. Declared in controller.h.
#include "app/controller.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/parse.h"
#include "clips/request_file.h"
#include "platform/folders.h"

namespace zentrel::controller {
namespace fs = std::filesystem;

namespace {

// The entries of {temp}/zentrel/clip-staging, once it passed the private
// checks (never one planted, never through a link); none when it does not
// exist.
Result<std::vector<fs::path>> staging_entries(const platform::TempFolder& temp) {
  auto path = temp.path_of("clip-staging");
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return std::vector<fs::path>{};
  auto staging = temp.open("clip-staging");
  if (!staging) return fail(std::move(staging.error()));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(staging->path(), ec))
    entries.push_back(entry.path());
  if (ec) return fail(errno_error("reading", staging->path(), ec));
  return entries;
}

// The request recorded in the staging entry `entry`; none for an entry
// without one (cut off while linking, or not a folder), an error for one
// that does not read back whole.
std::optional<Result<ClipRequest>> recorded_request(const fs::path& entry) {
  std::error_code ec;
  if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) return std::nullopt;
  if (fs::symlink_status(entry / request_file::kFileName, ec).type() == fs::file_type::not_found)
    return std::nullopt;
  return request_file::read(entry);
}

// Whether the staging entry `entry` ("{pid}-{nanos}", see
// new_staging_folder) is another running copy's: its maker still runs and
// started before the entry was made. Another copy of the program (another
// session's, sharing the temporary folder) may be linking or joining there.
bool another_copys(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  const std::optional<int32_t> pid = parse_decimal<int32_t>(std::string_view(name).substr(0, dash));
  const std::optional<int64_t> made_ns =
      parse_decimal<int64_t>(std::string_view(name).substr(dash + 1));
  if (!pid || !made_ns || *pid == ::getpid()) return false;
  if (!platform::process_started_by(*pid, *made_ns)) return false;
  spdlog::info("clip staging: {} is process {}'s, which still runs; left alone", entry.string(),
               *pid);
  return true;
}

// `entries` without those of another running copy.
std::vector<fs::path> without_others(std::vector<fs::path> entries) {
  std::erase_if(entries, another_copys);
  return entries;
}

}  // namespace

Result<size_t> clear_staging(const platform::TempFolder& temp) {
  auto listed = staging_entries(temp);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<fs::path> entries = without_others(std::move(*listed));
  std::error_code ec;
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return fail(errno_error("removing", entry, ec));
  }
  return entries.size();
}

Result<StagingLeft> recover_staging(const platform::TempFolder& temp) {
  auto listed = staging_entries(temp);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<fs::path> entries = without_others(std::move(*listed));
  StagingLeft left;
  std::error_code ec;
  for (const fs::path& entry : entries) {
    if (std::optional<Result<ClipRequest>> request = recorded_request(entry)) {
      if (*request) {
        left.unfinished.push_back(std::move(**request));
        continue;
      }
      spdlog::warn("clip staging: {} holds no clip to finish ({}); removing it", entry.string(),
                   request->error().chain());
    }
    fs::remove_all(entry, ec);
    if (ec) return fail(errno_error("removing", entry, ec));
    ++left.removed;
  }
  std::sort(left.unfinished.begin(), left.unfinished.end(),
            [](const ClipRequest& a, const ClipRequest& b) {
              return a.requested_at.utc < b.requested_at.utc;
            });
  return left;
}

}  // namespace zentrel::controller
