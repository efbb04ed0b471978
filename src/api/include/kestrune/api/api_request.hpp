#pragma once
// One HTTP(S) request to the service's API, with its own total time limit.
//
// Every query uses this: a fresh connection per request, the limit covering name lookup,
// connect, TLS, sending, the response headers and the body. The API key travels only in the
// `X-API-Key` header and never appears in an error text.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace kestrune::api {

inline constexpr std::chrono::seconds kApiTimeLimit{10};

struct ApiRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;                       // absolute http:// or https:// URL, without credentials
  std::optional<std::string> api_key;    // sent as X-API-Key only when present and non-empty
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  bool read_body_on_error = false;       // otherwise a non-2xx answer's body is left unread
  std::chrono::steady_clock::duration time_limit = kApiTimeLimit;
};

struct ApiResponse {
  unsigned status = 0;
  std::string status_text;  // code and standard reason phrase, e.g. "404 Not Found"
  // The whole body, or why it could not be read (for a 2xx this is a parse failure of the
  // caller's; for an error status it is simply left empty by the caller).
  std::expected<std::string, std::string> body;

  bool success() const { return status >= 200 && status <= 299; }
};

// Fails only for transport failures (bad URL, invalid key, lookup, connect, TLS, sending,
// response headers, the time limit); the error text is complete: "HTTP request failed: ...".
boost::asio::awaitable<std::expected<ApiResponse, std::string>> send_api_request(
    ApiRequest request);

// True when `value` can be sent as an HTTP header value (visible ASCII, blanks and tabs).
bool is_valid_header_value(std::string_view value);

// "404 Not Found"; a code without a standard phrase is written alone.
std::string status_text(unsigned status);

}  // namespace kestrune::api
