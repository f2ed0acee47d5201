#include "app/startup.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "platform/message_box.h"
#include "platform/notification_bus.h"

namespace zentrel::startup {
namespace fs = std::filesystem;

namespace {

// A copy beside `to` renamed onto it, then `from` removed: the move between
// file systems, where rename refuses.
std::error_code copy_across(const fs::path& from, const fs::path& to) {
  const fs::path partial = to.string() + ".tmp";
  std::error_code ec;
  fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return ec;
  }
  fs::remove(from, ec);
  return ec;
}

}  // namespace

bool move_old_game_cache(const fs::path& old_file, const fs::path& cache_file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(old_file, ec))) return false;
  if (fs::exists(fs::symlink_status(cache_file, ec))) return false;
  fs::create_directories(cache_file.parent_path(), ec);
  if (!ec) fs::rename(old_file, cache_file, ec);
  if (ec == std::errc::cross_device_link) ec = copy_across(old_file, cache_file);
  if (ec) {
    spdlog::warn("could not move the game cache {} → {}: {}", old_file.string(),
                 cache_file.string(), ec.message());
    return false;
  }
  spdlog::info("moved the game cache {} → {}", old_file.string(), cache_file.string());
  return true;
}

std::string quoted_for_log(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Failure describe_failure(const Error& error, const std::optional<fs::path>& config_file) {
  Failure failure{.headline = "Zentrel could not start", .text = {}, .report = error.report()};
  if (!config_file) {
    failure.text = error.chain();
    return failure;
  }
  const std::string file = config_file->string();
  failure.text = fmt::format(
      "{}: {}.\nFix or delete {} (without it, Zentrel starts with its default settings).", file,
      error.messages().back(), file);
  return failure;
}

namespace {

// Posts the banner and waits up to `limit` for the server's answer: whether
// it took the banner.
bool post_and_wait(notify::Banners& banners, const Failure& failure,
                   std::chrono::milliseconds limit) {
  struct Delivery {
    Mutex mu;
    CondVar cv;
    std::optional<bool> taken GUARDED_BY(mu);
  };
  auto delivery = std::make_shared<Delivery>();
  const platform::BannerContent banner{
      .identifier = "start-failure", .summary = failure.headline, .body = failure.text};
  banners.server.get()->post(banner, [delivery](Result<void> posted) {
    if (!posted) spdlog::warn("start-up failure banner: {}", posted.error().chain());
    {
      MutexLock lock(delivery->mu);
      delivery->taken = static_cast<bool>(posted);
    }
    delivery->cv.notify_all();
  });
  MutexLock lock(delivery->mu);
  const bool answered = delivery->cv.wait_for(delivery->mu, limit, [&] {
    delivery->mu.assert_held();
    return delivery->taken.has_value();
  });
  return answered && *delivery->taken;
}

}  // namespace

int report_failure(notify::Banners& banners, const Failure& failure) {
  std::fprintf(stderr, "Error: %s\n\n%s\n", failure.report.c_str(), failure.text.c_str());
  std::fflush(stderr);
  spdlog::error("{}: {}", failure.headline, failure.text);
  if (auto logger = spdlog::default_logger()) logger->flush();
  if (post_and_wait(banners, failure, std::chrono::seconds(3))) return 1;
  constexpr int kCloseAfterMs = 60'000;
  platform::show_message_box(failure.headline, failure.text, kCloseAfterMs);
  return 1;
}

}  // namespace zentrel::startup
