// Opening things with the desktop's handlers (what "open" does on macOS).
//
// Folders and addresses go to xdg-open. Revealing a file asks the file
// manager over the session bus (org.freedesktop.FileManager1.ShowItems) to
// show it selected and, when none answers, opens the folder that holds it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/subprocess.h"
#include "platform/seam.h"

namespace zentrel::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Opens a folder, file or address (URL) with its default handler and
  // waits for the launcher to exit. Errors when the launcher cannot be
  // started or waited for; its exit status is returned. Thread-safe.
  virtual Result<ExitStatus> open(std::string_view target) = 0;

  // Shows `path` selected in the file manager, else opens its folder (then
  // waiting as open() does). Errors when neither worked. Thread-safe.
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};

// The real implementation runs "xdg-open" found on PATH.
Seam<Opener>& opener_seam();

// "file://" and `path` made absolute, each byte outside the unreserved set
// and "/" percent-encoded (file names need not be UTF-8).
std::string file_uri(const std::filesystem::path& path);

}  // namespace zentrel::platform
