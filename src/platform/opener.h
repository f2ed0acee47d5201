// Opening files, folders and addresses with the desktop's own handlers.
//
// Folders and addresses go to xdg-open. Revealing a file asks the file
// manager over the session bus (org.freedesktop.FileManager1.ShowItems) to
// show it selected and, when none answers, opens the folder that holds it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/subprocess.h"

namespace zentrel::platform {

// Both operations return once the request is handed over: a launcher may run
// the file manager in the foreground and not end while its window is open,
// so nothing the caller does waits for it. A launcher still running when the
// program ends is ended with it; the programs it started are left running.
class Opener {
 public:
  // The launcher's exit status, or why it could not be waited for.
  using ExitHandler = std::function<void(Result<ExitStatus>)>;
  // Whether the file was shown (or its folder opened), or why not.
  using RevealHandler = std::function<void(Result<void>)>;

  virtual ~Opener() = default;

  // Starts the default handler of a folder, file or address (URL) and
  // returns. A waiter thread reaps the launcher and hands its exit status to
  // `on_exit` (when given). Errors when the launcher cannot be started.
  // Thread-safe.
  virtual Result<void> open(std::string_view target, ExitHandler on_exit) = 0;

  // Shows `path` selected in the file manager, else opens its folder, on a
  // thread of its own; `done` (when given) receives the outcome there.
  // Returns at once. Call first on the main thread (it sets up the bus
  // connection there); then any thread.
  virtual void reveal(const std::filesystem::path& path, RevealHandler done) = 0;
};

// The real implementation: runs "xdg-open" found on PATH.
std::shared_ptr<Opener> make_desktop_opener();

// "file://" and `path` made absolute, each byte outside the unreserved set
// and "/" percent-encoded (file names need not be UTF-8).
std::string file_uri(const std::filesystem::path& path);

}  // namespace zentrel::platform
