// HTTP GET over libcurl, and URL parsing with curl's own rules.
//
// TLS peer and host verification are always on. Thread-safe: every call uses
// its own client; the library is initialised once per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zentrel::platform {

// The parts of a URL as curl reads them.
struct UrlParts {
  std::string scheme, host, port;
  bool has_extra = false;  // user, query, fragment or a path other than "/"
};

// nullopt when curl cannot read `url`.
std::optional<UrlParts> parse_url(const std::string& url);

struct HttpGet {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds timeout{5000};
  // Longer bodies fail (in the body stage).
  size_t max_body_bytes = 1 << 20;
  // Plain http and no proxy: only for a server on this machine.
  bool local_server = false;
};

struct HttpError {
  // kRequest: no answer or an error status; kBody: the status line arrived
  // but the body did not (time-out, cut off, too large).
  enum class Stage { kRequest, kBody } stage;
  std::string detail;
};

// Follows at most 5 redirects, to https only. Blocks for up to `timeout`.
std::expected<std::string, HttpError> http_get(const HttpGet& request);

}  // namespace zentrel::platform
