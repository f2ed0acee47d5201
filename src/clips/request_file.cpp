#include "clips/request_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/parse.h"
#include "base/regular_file.h"
#include "base/utf8.h"

namespace zentrel::request_file {
namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kHeader = "zentrel clip request 1";
// Bounds no real request comes near.
constexpr uint32_t kMaxSeconds = 24 * 3600;
constexpr int64_t kMaxUtcOffsetSeconds = 18 * 3600;
constexpr int64_t kMaxSegmentNs = 3600LL * 1'000'000'000;
constexpr size_t kMaxTextField = 256;
constexpr size_t kMaxSegments = 100'000;

// A job id or address as the session log gave it: one line of UTF-8 text,
// no control characters.
bool plain_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextField || !utf8::is_valid(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// A file name in the staging folder: no folder part, no way out of it.
bool plain_file_name(std::string_view name) {
  return plain_text(name) && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name != kFileName && name != kTemporaryName;
}

// The fields of one request as they are read, each line once.
class Reader {
 public:
  explicit Reader(const fs::path& folder) : folder_(folder) {}

  Result<void> line(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return fail("no value");
    const std::string_view key = text.substr(0, space);
    const std::string_view value = text.substr(space + 1);
    if (key == "segment") return segment(value);
    if (!seen_.insert(std::string(key)).second) return fail(fmt::format("a second '{}'", key));
    if (key == "requested_at_ns") return number(value, requested_ns_);
    if (key == "utc_offset_s") {
      if (auto bad = number(value, offset_s_); !bad) return bad;
      if (*offset_s_ < -kMaxUtcOffsetSeconds || *offset_s_ > kMaxUtcOffsetSeconds)
        return fail("utc offset out of range");
      return {};
    }
    if (key == "seconds") {
      if (auto bad = number(value, request_.seconds); !bad) return bad;
      if (request_.seconds == 0 || request_.seconds > kMaxSeconds)
        return fail("seconds out of range");
      return {};
    }
    if (key == "place") {
      std::optional<uint64_t> place;
      if (auto bad = number(value, place); !bad) return bad;
      request_.place_id = place;
      return {};
    }
    if (key == "job") return text_field(value, request_.job_id);
    if (key == "address") return text_field(value, request_.server_address);
    if (key == "pause_ns") {
      std::optional<int64_t> pause;
      if (auto bad = number(value, pause); !bad) return bad;
      if (*pause <= 0) return fail("pause out of range");
      request_.stopped_at_pause = nanoseconds(*pause);
      return {};
    }
    if (key == "vanished") return number(value, request_.vanished);
    return fail(fmt::format("unknown key '{}'", key));
  }

  Result<ClipRequest> finish() && {
    if (!requested_ns_ || !offset_s_ || request_.seconds == 0)
      return fail("requested_at_ns, utc_offset_s and seconds are all needed");
    if (request_.segments.empty()) return fail("no segment");
    request_.requested_at =
        LocalTime{.utc = std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          nanoseconds(*requested_ns_))),
                  .utc_offset = std::chrono::seconds(*offset_s_)};
    return std::move(request_);
  }

 private:
  template <class T>
  static Result<void> number(std::string_view value, std::optional<T>& into) {
    into = parse_decimal<T>(value);
    if (!into) return fail(fmt::format("'{}' is not a number in range", value));
    return {};
  }
  template <class T>
  static Result<void> number(std::string_view value, T& into) {
    std::optional<T> parsed;
    if (auto bad = number(value, parsed); !bad) return bad;
    into = *parsed;
    return {};
  }
  static Result<void> text_field(std::string_view value, std::string& into) {
    if (!plain_text(value)) return fail("not one line of plain text");
    into = std::string(value);
    return {};
  }

  Result<void> segment(std::string_view value) {
    if (request_.segments.size() >= kMaxSegments) return fail("too many segments");
    const size_t space = value.find(' ');
    if (space == std::string_view::npos) return fail("a segment without a name");
    const std::optional<int64_t> ns = parse_decimal<int64_t>(value.substr(0, space));
    if (!ns || *ns <= 0 || *ns > kMaxSegmentNs) return fail("a segment length out of range");
    const std::string_view name = value.substr(space + 1);
    if (!plain_file_name(name)) return fail("a segment name that is not a plain file name");
    if (!names_.insert(std::string(name)).second) return fail("a segment named twice");
    request_.segments.push_back(Segment{
        .path = folder_ / std::string(name), .duration = nanoseconds(*ns), .where = std::nullopt});
    return {};
  }

  const fs::path& folder_;
  ClipRequest request_;
  std::optional<int64_t> requested_ns_;
  std::optional<int64_t> offset_s_;
  std::set<std::string> seen_;
  std::set<std::string> names_;
};

// Up to kMaxBytes of `path`, never through a link; more is an error.
Result<std::string> read_bounded(const fs::path& path) {
  auto fd = open_regular_for_reading(path, Links::kRefuse);
  if (!fd) return fail(std::move(fd.error()));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("reading", path));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxBytes) return fail(fmt::format("{} is too large", path.string()));
  }
}

}  // namespace

std::string request_text(const ClipRequest& request) {
  const auto since_epoch =
      std::chrono::duration_cast<nanoseconds>(request.requested_at.utc.time_since_epoch());
  std::string text =
      fmt::format("{}\nrequested_at_ns {}\nutc_offset_s {}\nseconds {}\n", kHeader,
                  since_epoch.count(), request.requested_at.utc_offset.count(), request.seconds);
  if (request.place_id) text += fmt::format("place {}\n", *request.place_id);
  // A field that could not be read back is left out rather than written.
  if (plain_text(request.job_id)) text += fmt::format("job {}\n", request.job_id);
  if (plain_text(request.server_address))
    text += fmt::format("address {}\n", request.server_address);
  if (request.stopped_at_pause && request.stopped_at_pause->count() > 0)
    text += fmt::format("pause_ns {}\n", request.stopped_at_pause->count());
  if (request.vanished > 0) text += fmt::format("vanished {}\n", request.vanished);
  for (const Segment& s : request.segments)
    text +=
        fmt::format("segment {} {}\n", s.duration.count(), utf8::lossy(s.path.filename().native()));
  return text;
}

Result<ClipRequest> parse_request_text(std::string_view text, const fs::path& folder) {
  if (!text.ends_with('\n')) return fail("the request does not end with a whole line");
  Reader reader(folder);
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    if (number == 1) {
      if (line != kHeader) return fail("line 1: not a clip request");
      continue;
    }
    if (auto read = reader.line(line); !read)
      return fail(std::move(read.error()).context(fmt::format("line {}", number)));
  }
  return std::move(reader).finish();
}

Result<void> record(const ClipRequest& request, const fs::path& folder) {
  const fs::path file = folder / kFileName;
  const fs::path temporary = folder / kTemporaryName;
  const auto failed = [&](int err) {
    (void)::unlink(temporary.c_str());
    return fail(errno_error("recording", file, err));
  };
  // The folder is new and ours alone: the name is free unless a recording
  // of this very folder was cut off.
  OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(errno_error("recording", file));
  const std::string text = request_text(request);
  std::string_view bytes = text;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return failed(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

Result<ClipRequest> read(const fs::path& folder) {
  const fs::path file = folder / kFileName;
  auto text = read_bounded(file);
  if (!text) return fail(std::move(text.error()));
  auto request = parse_request_text(*text, folder);
  if (!request)
    return fail(std::move(request.error()).context(fmt::format("reading {}", file.string())));
  for (const Segment& s : request->segments) {
    struct stat st;
    if (::lstat(s.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(fmt::format("reading {}: its segment {} is not there", file.string(),
                              s.path.filename().string()));
  }
  return request;
}

}  // namespace zentrel::request_file
