/*
 * Sends one HTTP/1.1 request over a connection of its own and gives back status and body, or an
 * error text. send_api_request checks the key and the URL, then runs run_request on a new strand.
 * That resolves the host, connects, does the TLS handshake for https and hands the stream to
 * exchange, which writes the request and reads the answer. A single deadline, fixed when
 * run_request starts, covers all of these steps. Redirects are not followed, so a 3xx status is
 * returned like any other.
 */
#include "kestrune/api/api_request.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>

#include "kestrune/runtime/tls_client.hpp"

namespace kestrune::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple an operation hands back its error code as the first value instead of throwing,
// which is why each co_await below is unpacked and tested.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far above any answer the service gives (candles, history pages), but bounded.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

std::string failed(std::string_view what) {
  return "HTTP request failed: " + std::string(what);
}

struct Target {
  bool tls = false;
  std::string host;  // for lookup, SNI and certificate verification
  std::string port;
  std::string host_field;  // Host header
  std::string target;      // origin-form path and query
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(failed("invalid URL: " + parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(failed("unsupported URL scheme `" + std::string(u.scheme()) + "`"));
  }
  // For an IPv6 address this is the form without brackets, as the lookup needs it; the Host header
  // below keeps the brackets.
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(failed("invalid URL: no host"));
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_field = u.encoded_host_and_port();
  // A request target must start with "/", so a URL without a path asks for the root.
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  return t;
}

// A cancelled operation counts as a timeout because the lookup watchdog ends the lookup by
// cancelling it.
std::string describe(const boost::system::error_code& ec, std::string_view phase) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return failed("operation timed out");
  }
  return failed(std::string(phase) + ": " + ec.message());
}

// Holds references only. They stay valid because run_request owns both objects and waits for
// exchange to finish.
struct Exchange {
  const ApiRequest& request;
  const Target& target;
  std::chrono::steady_clock::time_point deadline;
};

// Sends the request and reads the answer over a connected stream (plain or TLS).
template <class Stream>
asio::awaitable<std::expected<ApiResponse, std::string>> exchange(Stream& stream,
                                                                  beast::tcp_stream& tcp,
                                                                  Exchange ex) {
  http::request<http::string_body> req{ex.request.method, ex.target.target, 11};
  req.set(http::field::host, ex.target.host_field);
  if (ex.request.api_key && !ex.request.api_key->empty()) {
    req.set("X-API-Key", *ex.request.api_key);
  }
  if (ex.request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *ex.request.json_body;
  }
  // Sets Content-Length from the body, so it must come after the body has been filled.
  req.prepare_payload();

  // The expiry is a fixed point in time, so setting it again before each step never extends the
  // total time.
  tcp.expires_at(ex.deadline);
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  if (wec) co_return std::unexpected(describe(wec, "sending request"));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the header is read, because a Content-Length above the limit can already be refused
  // there.
  parser.body_limit(kBodyLimit);
  tcp.expires_at(ex.deadline);
  // Header and body are read separately so that the status survives a broken body. This read may
  // already take in body bytes, so the later one must use the same buffer and parser.
  auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)header_bytes;
  if (hec) co_return std::unexpected(describe(hec, "reading response"));

  ApiResponse response;
  response.status = parser.get().result_int();
  response.status_text = status_text(response.status);
  if (!response.success() && !ex.request.read_body_on_error) {
    response.body = std::unexpected(std::string("body not read"));
    co_return response;
  }
  tcp.expires_at(ex.deadline);
  auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)body_bytes;
  if (bec) {
    // A body error is stored inside the response rather than returned as a failed call; the caller
    // still sees the status.
    const bool timed_out = bec == beast::error::timeout;
    response.body = std::unexpected(std::string("error reading response body: ") +
                                    (timed_out ? "operation timed out" : bec.message()));
  } else {
    response.body = std::move(parser.get().body());
  }
  co_return response;
}

asio::awaitable<std::expected<ApiResponse, std::string>> run_request(ApiRequest request,
                                                                     Target target) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;

  // Name lookup has no per-operation cancellation: a watchdog cancels it at the deadline.
  // Both run on this coroutine's strand, so they never touch the resolver at the same time.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer watchdog(executor);
  watchdog.expires_at(deadline);
  // The handler shares ownership of the resolver, so the resolver still exists if the handler runs
  // after this coroutine has ended. An error code means the timer was cancelled.
  watchdog.async_wait([resolver](boost::system::error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, kTuple);
  // The lookup is over, so the watchdog is stopped; from here the stream's own expiry keeps the
  // deadline.
  watchdog.cancel();
  if (rec) co_return std::unexpected(describe(rec, "name lookup"));

  beast::tcp_stream tcp(executor);
  tcp.expires_at(deadline);
  // The endpoints are tried in turn, and the one expiry covers all attempts together.
  auto [cec, endpoint] = co_await tcp.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (cec) co_return std::unexpected(describe(cec, "connect"));

  Exchange ex{request, target, deadline};
  if (!target.tls) {
    auto result = co_await exchange(tcp, tcp, ex);
    boost::system::error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  ssl::context context = make_client_tls_context();
  // The connected socket moves into the TLS stream, so from here it is reached only through the
  // lowest layer.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), context);
  // Must come before the handshake, whose first message carries the server name.
  if (!prepare_client_tls(stream, target.host)) {
    co_return std::unexpected(failed("TLS set-up: cannot set server name"));
  }
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return std::unexpected(describe(hec, "TLS handshake"));
  auto result = co_await exchange(stream, lowest, ex);
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

}  // namespace

// Allows tab and the printable ASCII range from blank to "~". Line breaks, other control
// characters and bytes from 0x7f up are refused; an empty value passes.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Gives "404 Not Found" for a known status and just the number for one without a known reason,
// such as "299".
std::string status_text(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (http::int_to_status(status) == http::status::unknown || reason.empty()) {
    return std::to_string(status);
  }
  return std::to_string(status) + " " + std::string(reason);
}

asio::awaitable<std::expected<ApiResponse, std::string>> send_api_request(ApiRequest request) {
  // Checked before anything is sent; the text never includes the key itself.
  if (request.api_key && !is_valid_header_value(*request.api_key)) {
    co_return std::unexpected(failed("the API key cannot be sent as a header value"));
  }
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  auto executor = co_await asio::this_coro::executor;
  try {
    // The strand keeps this request's handlers from running at the same time even if the executor
    // has several threads. An exception from run_request comes out of this co_await and becomes an
    // error text.
    co_return co_await asio::co_spawn(asio::make_strand(executor),
                                      run_request(std::move(request), std::move(*target)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(failed(e.what()));
  }
}

}  // namespace kestrune::api
