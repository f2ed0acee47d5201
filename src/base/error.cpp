#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zentrel {

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report() const {
  std::string out = messages_.front();
  if (messages_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < messages_.size(); ++i) out += "\n    " + messages_[i];
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

namespace {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

Error os_error(int err) { return Error(os_error_text(err), kind_of_errno(err)); }

Error errno_error(std::string_view action, const std::filesystem::path& path, int err) {
  std::string what = action.empty() ? path.string() : fmt::format("{} {}", action, path.string());
  return os_error(err).context(std::move(what));
}

Error errno_error(std::string_view action, const std::filesystem::path& path,
                  const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_error(action, path, ec.value());
  std::string what = action.empty() ? path.string() : fmt::format("{} {}", action, path.string());
  return Error(ec.message()).context(std::move(what));
}

}  // namespace zentrel
