// Errors as values: a message with a chain of causes, outermost first, and a
// kind for the few causes callers act on (a full disk, a time limit).
//
// Functions that can fail return Result<T> (Result<void> for no value; no
// alias named Status, which X11 defines as a macro); no
// exception crosses a module border. Callers add context as the error travels
// outward with Error::context. Three display forms exist:
//   message()  the outermost message only (texts shown to the user);
//   chain()    every message joined by ": " (WARN and ERROR log lines);
//   report()   the message, then a "Caused by:" section (main's exit output).
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zentrel {

// What went wrong, where a caller decides by it; kOther for everything else.
// The kind of the innermost cause is kept as context is added.
enum class ErrorKind { kOther, kNotFound, kNoSpace, kTimedOut };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : kind_(kind) {
    messages_.push_back(std::move(message));
  }

  // Wraps this error under a new outermost message.
  Error context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  const std::string& message() const { return messages_.front(); }
  // Outermost first.
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const;
  // "{message}" and, when there are causes, "\n\nCaused by:\n    {cause}" per cause.
  std::string report() const;

 private:
  std::vector<std::string> messages_;  // never empty
  ErrorKind kind_;
};

// A value or an Error. Marked [[nodiscard]]: a caller that really has no use
// for a failure casts the call to void and says why in a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The operating system's wording for an errno value, as "{text} (os error {n})".
std::string os_error_text(int err);

// An error for a failed operation on `path`: "{action} {path}" over the
// operating-system error. `action` may be empty, giving just the path.
Error errno_error(std::string_view action, const std::filesystem::path& path, int err = errno);
Error errno_error(std::string_view action, const std::filesystem::path& path,
                  const std::error_code& ec);
// An error from errno without a path: the operating-system wording only.
// ENOENT, ENOSPC/EDQUOT and ETIMEDOUT give their kinds.
Error os_error(int err = errno);

}  // namespace zentrel
