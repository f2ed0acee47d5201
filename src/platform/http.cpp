#include "platform/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zentrel::platform {
namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  size_t limit = 0;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t bytes = size * count;
  if (body->text.size() + bytes > body->limit) {
    body->too_large = true;
    return 0;  // any short count makes curl stop with a write error
  }
  body->text.append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  ensure_curl_initialised();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  UrlParts parts;
  parts.scheme = part(CURLUPART_SCHEME).value_or("");
  parts.host = part(CURLUPART_HOST).value_or("");
  parts.port = part(CURLUPART_PORT).value_or("");
  const std::string path = part(CURLUPART_PATH).value_or("/");
  parts.has_extra = part(CURLUPART_USER) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT) ||
                    (path != "/" && !path.empty());
  return parts;
}

std::expected<std::string, HttpError> http_get(const HttpGet& request) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return std::unexpected(HttpError{HttpError::Stage::kRequest, "cannot create an HTTP client"});
  Body body{.limit = request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.local_server ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // A local test or development server is never reached through a proxy.
  if (request.local_server) curl_easy_setopt(h, CURLOPT_PROXY, "");

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  auto curl_text = [&] {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  };
  if (rc != CURLE_OK && (status == 0 || status >= 400))
    return std::unexpected(HttpError{HttpError::Stage::kRequest, curl_text()});
  if (status >= 400)
    return std::unexpected(
        HttpError{HttpError::Stage::kRequest, fmt::format("HTTP status {}", status)});
  if (rc != CURLE_OK) {
    const std::string detail =
        (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            ? fmt::format("response larger than {} bytes", request.max_body_bytes)
            : curl_text();
    return std::unexpected(HttpError{HttpError::Stage::kBody, detail});
  }
  return std::move(body.text);
}

}  // namespace zentrel::platform
