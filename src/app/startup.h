// Start-up steps that belong to no other module.
#pragma once

#include <filesystem>
#include <string>

namespace zentrel::startup {

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so odd folder names read unambiguously in the log.
std::string quoted_for_log(const std::string& text);

}  // namespace zentrel::startup
