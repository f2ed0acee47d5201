#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/regular_file.h"
#include "platform/folders.h"
#include "platform/qt_messages.h"

namespace zentrel::logging {
namespace fs = std::filesystem;

namespace {

// Upper-case level names, so every line reads "... WARN message".
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The log file through a descriptor we opened ourselves. A failed write
// (full disk, revoked file) loses that line only.
class FileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(OwnedFd fd) : fd_(std::move(fd)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  const OwnedFd fd_;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kNames[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  const std::string lower = ascii::to_lower(s);
  for (auto [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

}  // namespace

fs::path log_dir() {
  return platform::state_dir().value_or(platform::home_or_tmp() / ".local" / "state") / "zentrel";
}

spdlog::color_mode console_colours(bool terminal, const char* no_color, const char* term) {
  if (!terminal || (no_color && *no_color)) return spdlog::color_mode::never;
  if (term && std::string_view(term) == "dumb") return spdlog::color_mode::never;
  return spdlog::color_mode::always;
}

void rotate_if_large(const fs::path& log) {
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  if (ec || size <= kRotateAboveBytes) return;
  fs::rename(log, fs::path(log.string() + ".1"), ec);
}

std::optional<spdlog::level::level_enum> parse_filter(std::string_view directives) {
  // One process-wide level: the most verbose level any directive asks for
  // (our program is the only target that logs).
  std::optional<spdlog::level::level_enum> level;
  size_t start = 0;
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view item = ascii::trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      if (ascii::trim(item.substr(0, eq)).empty()) return std::nullopt;
      item = ascii::trim(item.substr(eq + 1));
    }
    auto parsed = parse_level(item);
    if (!parsed) return std::nullopt;
    if (!level || *parsed < *level) level = parsed;
  }
  return level;
}

void init() {
  const fs::path dir = log_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path log = dir / "zentrel.log";
  rotate_if_large(log);

  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      console_colours(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM")));
  sinks.push_back(console);
  // Never blocks on a FIFO or device put in the log's place; without a
  // regular log file, standard output still works.
  auto file = open_regular_for_appending(log);
  const std::optional<Error> file_refused =
      file ? std::nullopt : std::optional<Error>(std::move(file.error()));
  if (file) sinks.push_back(std::make_shared<FileSink>(std::move(*file)));

  const char* env = std::getenv("SPDLOG_LEVEL");
  auto level = env ? parse_filter(env) : std::nullopt;
  try {
    auto logger = std::make_shared<spdlog::logger>("zentrel", sinks.begin(), sinks.end());
    logger->set_formatter(make_formatter());
    logger->set_level(level.value_or(spdlog::level::info));
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    platform::forward_qt_messages();
    if (file_refused)
      spdlog::warn("no log file: {} — logging to standard output only", file_refused->chain());
  } catch (const std::exception&) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
}

}  // namespace zentrel::logging
