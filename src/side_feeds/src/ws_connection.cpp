#include "kestrune/side_feeds/ws_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/tls_client.hpp"

namespace kestrune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an await return its error code as the first tuple element instead of throwing, so failures
// are handled in line.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a Close frame waits for the peer's answer before the socket is simply dropped.
constexpr std::chrono::seconds kCloseLimit{5};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Code 1000 with reason "bye" gives CloseFrame { code: 1000, reason: "bye" }; a Close frame with
// neither code nor reason gives None.
std::string close_frame_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "None";
  std::string out = "CloseFrame { code: " + std::to_string(reason.code) + ", reason: \"";
  out.append(reason.reason.data(), reason.reason.size());
  out += "\" }";
  return out;
}

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_field;
  std::string target;
};

// The error texts name the part that is wrong, never the URL itself: it may hold the key.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  Endpoint e;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    e.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return std::unexpected("URL scheme `" + std::string(u.scheme()) + "` is not supported");
  }
  // host_address() gives an IPv6 address without its brackets, as the resolver needs it;
  // host_field keeps them for the Host header.
  e.host = u.host_address();
  if (e.host.empty()) return std::unexpected(std::string("invalid URL: no host"));
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.host_field = u.encoded_host_and_port();
  // The path and query stay percent-encoded, since they go into the request line as they are; a
  // fragment is left out.
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    e.target += '?';
    e.target += u.encoded_query();
  }
  return e;
}

}  // namespace

struct WsConnection::Impl {
  // Declared before ws because members are destroyed in reverse order.
  std::optional<ssl::context> tls_context;  // outlives the stream that uses it
  // Empty until connect() knows the scheme; visit() dereferences it unchecked, so it must be
  // filled first.
  std::optional<std::variant<PlainWs, TlsWs>> ws;
  std::function<void()> ping_callback;
  // Set when a Close frame arrives and not cleared again, as the connection is over by then.
  bool close_received = false;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), *ws);
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

asio::awaitable<std::expected<WsConnectResult, std::string>> WsConnection::connect(
    asio::any_io_executor executor, std::string url, std::chrono::milliseconds open_limit) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, kTuple);
  if (rec) co_return std::unexpected("name lookup: " + rec.message());

  beast::tcp_stream tcp(executor);
  // One deadline for connect, TLS and upgrade; cleared once the connection is up.
  tcp.expires_after(open_limit);
  const auto why = [&](const boost::system::error_code& ec) {
    // The limit is told in whole seconds, so 1000 ms reads "no answer within 1 s".
    return ec == beast::error::timeout
               ? "no answer within " + std::to_string(open_limit.count() / 1000) + " s"
               : ec.message();
  };
  auto [cec, ep] = co_await tcp.async_connect(results, kTuple);
  (void)ep;
  if (cec) co_return std::unexpected("connect: " + why(cec));
  (void)tune_feed_socket(tcp.socket().native_handle());

  auto impl = std::make_unique<Impl>();
  websocket::response_type response;
  boost::system::error_code hec;
  if (!endpoint->tls) {
    auto& ws = std::get<PlainWs>(impl->ws.emplace(std::in_place_type<PlainWs>, std::move(tcp)));
    ws.read_message_max(kWsMessageLimit);
    std::tie(hec) =
        co_await ws.async_handshake(response, endpoint->host_field, endpoint->target, kTuple);
  } else {
    // The context and the stream are built in their final place inside the heap-held Impl, so the
    // references taken here hold while the unique_ptr itself is moved.
    auto& context = impl->tls_context.emplace(make_client_tls_context());
    auto& ws =
        std::get<TlsWs>(impl->ws.emplace(std::in_place_type<TlsWs>, std::move(tcp), context));
    ws.read_message_max(kWsMessageLimit);
    auto& tls = ws.next_layer();
    // Must come before the handshake, whose first message already carries the server name.
    if (!prepare_client_tls(tls, endpoint->host)) {
      co_return std::unexpected(std::string("TLS set-up: cannot set server name"));
    }
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tec) co_return std::unexpected("TLS handshake: " + why(tec));
    std::tie(hec) =
        co_await ws.async_handshake(response, endpoint->host_field, endpoint->target, kTuple);
  }
  if (hec) {
    // A timed-out upgrade leaves a made-up status in the response: the time limit is the news.
    if (hec != beast::error::timeout && response.result_int() != 0 &&
        response.result_int() != 101) {
      co_return std::unexpected("HTTP error: " + std::to_string(response.result_int()) + " " +
                                std::string(response.reason()));
    }
    co_return std::unexpected("WebSocket handshake: " + why(hec));
  }

  // The callback may keep this plain pointer: Impl owns the stream that stores the callback, and
  // its address does not change when the unique_ptr moves. ping_callback is looked up at each
  // ping, so on_ping() works after connecting.
  auto* raw = impl.get();
  impl->visit([raw](auto& ws) {
    // A deadline left running here would cut a healthy connection once open_limit had passed.
    beast::get_lowest_layer(ws).expires_never();
    // No limit on the connection's life; only the closing handshake is bounded.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kCloseLimit;
    // opt{} starts with zero durations, so "no limit" has to be set in so many words.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.control_callback([raw](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::ping && raw->ping_callback) raw->ping_callback();
      if (kind == websocket::frame_type::close) raw->close_received = true;
    });
  });

  WsConnectResult result;
  result.status = std::to_string(response.result_int()) + " " + std::string(response.reason());
  result.connection = std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
  co_return result;
}

asio::awaitable<WsConnection::Item> WsConnection::read() {
  // The awaitable starts lazily and uses the lambda's captures, so visit and co_await stay in one
  // expression; the temporary lambda lives until that ends.
  co_return co_await impl_->visit([raw = impl_.get()](auto& ws) -> asio::awaitable<Item> {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (!ec) {
      if (!ws.got_text()) co_return Binary{};
      co_return Text{beast::buffers_to_string(buffer.data())};
    }
    // A server that closes TCP right after its Close frame makes the reply fail; the Close is
    // still what ended the connection.
    if (ec == websocket::error::closed || raw->close_received) {
      co_return Closed{close_frame_text(ws.reason())};
    }
    // The peer went away without a Close frame: plain TCP reports eof, TLS a truncated stream.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Ended{};
    co_return Failed{ec.message()};
  });
}

asio::awaitable<bool> WsConnection::send_text(std::string_view text) {
  co_return co_await impl_->visit([text](auto& ws) -> asio::awaitable<bool> {
    ws.text(true);
    // The text is not copied, so the caller's buffer must stay alive until the await is done.
    // Beast allows one write at a time on a stream.
    auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
    (void)n;
    co_return !ec;
  });
}

asio::awaitable<bool> WsConnection::close() {
  co_return co_await impl_->visit([](auto& ws) -> asio::awaitable<bool> {
    // The empty reason sends a Close frame without a code. The call then waits for the peer's
    // answer, for at most kCloseLimit, and a timeout gives false.
    auto [ec] = co_await ws.async_close(websocket::close_reason{}, kTuple);
    co_return !ec;
  });
}

void WsConnection::on_ping(std::function<void()> callback) {
  impl_->ping_callback = std::move(callback);
}

}  // namespace kestrune
