// Feeds arbitrary client-log text, split into lines, to the session log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "game/session_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  zentrel::SessionLog log;
  log.apply_lines(lines);
  (void)log.state();
  return 0;
}
