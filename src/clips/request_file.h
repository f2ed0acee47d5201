// A clip request written beside its staged segments, so that a clip cut off
// by the end of the process (killed mid-join, a crash) is made at the next
// start instead of lost.
//
// The Controller records each request in its staging folder once the links
// are in; the staging folder goes with the request when the clip worker is
// done with it. At start-up, a staging folder whose request reads back whole
// is joined again. The file is ours, in our private folder, yet read as
// untrusted text: one "key value" line each, every key known, none twice,
// numbers in range, segment names plain file names of regular files in that
// same folder. Pure functions over the file system; any thread.
//
//   zentrel clip request 1
//   requested_at_ns 1741962612000000000
//   utc_offset_s 3600
//   seconds 30
//   place 1818                                  (optional)
//   job 57274c8e-5cea-475a-abc1-10b70ffad4ef    (optional)
//   address 10.26.0.137                         (optional)
//   pause_ns 14000000000                        (optional)
//   vanished 2                                  (optional)
//   segment 1000000000 000000-seg-000004.ts     (one per segment, oldest first)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clips/clipper.h"

namespace zentrel::request_file {

inline constexpr const char* kFileName = "request.txt";
// What record() writes before it takes kFileName.
inline constexpr const char* kTemporaryName = ".request.txt.new";
// The longest request file read back: far beyond the longest buffer.
inline constexpr size_t kMaxBytes = 1 << 20;

// The file's text for `request`: its segments are named by file name only
// (they all live in the one staging folder). The footage it links to is
// not recorded.
std::string request_text(const ClipRequest& request);

// The request `text` records, its segments inside `folder`; the error names
// the first line that is not as request_text writes it. Pure.
Result<ClipRequest> parse_request_text(std::string_view text, const std::filesystem::path& folder);

// Writes `request` into `folder` (its staging folder) as kFileName, whole or
// not at all (written aside, then renamed), readable by us alone. Not
// flushed to the disk: it guards against the process ending, not the
// machine, and the staged links beside it are not flushed either; the
// Controller writes it on its way to handing the clip over.
Result<void> record(const ClipRequest& request, const std::filesystem::path& folder);

// The request recorded in `folder`: kFileName read without following a link
// (at most kMaxBytes) and parsed, with every segment it names a regular file
// in `folder` (not a link). Errors say what is wrong.
Result<ClipRequest> read(const std::filesystem::path& folder);

}  // namespace zentrel::request_file
