#include "kestrune/feed/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <memory>

#include "kestrune/feed/feed_health.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/runtime/tls_client.hpp"

namespace kestrune {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Result = std::expected<void, std::string>;

namespace {

constexpr std::string_view kKeyMask = "********";
// Bounds the closing handshake only; the connection itself has no time limits.
constexpr std::chrono::seconds kCloseHandshakeLimit{5};

spdlog::logger& log() {
  static auto l = logger("feed");
  return *l;
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string resource;  // path and query
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid WebSocket URL: " + parsed.error().message());
  Target t;
  const std::string scheme = parsed->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected("unsupported URL scheme: " + scheme);
  }
  t.host = parsed->host_address();
  if (t.host.empty()) return std::unexpected(std::string("WebSocket URL has no host"));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

// TCP_NODELAY, and keep-alive probes after 30 s idle, every 10 s. True when keep-alive is on.
bool tune_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const int fd = socket.native_handle();
  const int on = 1, idle = 30, interval = 10;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) {
    return "(empty Close frame)";
  }
  std::string out = "code " + std::to_string(static_cast<unsigned>(reason.code));
  if (!reason.reason.empty())
    out += ", reason \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
  return out;
}

asio::awaitable<void> send_event(const QueueSender<AlertEvent>& events, AlertEvent event) {
  if (std::holds_alternative<AlertConnected>(event)) {
    feed_health().set_state(FeedId::alerts, FeedState::connected);
  } else if (std::holds_alternative<AlertDisconnected>(event)) {
    feed_health().set_state(FeedId::alerts, FeedState::down);
  }
  // A failed send means the supervisor has let go of this consumer; nothing to do about it.
  co_await events.send(std::move(event));
}

// Waits until the flag is true or its owner is gone. The receiver is taken by reference and the
// loop ends by its condition: g++ 12 miscompiled the by-value, co_return-in-for(;;) form of this
// coroutine (it trapped with SIGILL when started inside `||`).
struct ReadEnd {
  Result result;
};
struct ShutdownSeen {};

// The reader decides the end; the shutdown watcher only starts the closing handshake, after
// which the reader ends when the server answers (or the handshake limit passes).
struct StopWatcherWhenReaderEnds {
  asio::cancellation_type_t operator()(std::exception_ptr, const ReadEnd&) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type_t operator()(std::exception_ptr, const ShutdownSeen&) const {
    return asio::cancellation_type::none;
  }
};

template <class Ws>
asio::awaitable<void> handle_text(Ws& ws, const std::string& text,
                                  const QueueSender<AlertEvent>& events) {
  auto message = server_message_from_json(text);
  if (!message) {
    log().warn("Failed to parse WebSocket message: {} - {}", message.error(), text);
    co_return;
  }
  if (auto* row = std::get_if<AlertRow>(&*message)) {
    co_await send_event(events, std::move(*row));
  } else if (auto* context = std::get_if<NewsContext>(&*message)) {
    log().debug("Received NewsContext for {}", context->symbol);
    co_await send_event(events, std::move(*context));
  } else if (auto* status = std::get_if<FeedStatus>(&*message)) {
    log().debug("Received status: connected={}", status->connected);
    if (status->sent_at) feed_health().arrival().on_heartbeat(*status->sent_at, utc_now());
    if (status->connected) {
      co_await send_event(events, AlertConnected{});
    } else {
      co_await send_event(events, AlertDisconnected{});
    }
  } else {
    if (auto sent_at = std::get<FeedPing>(*message).sent_at) {
      feed_health().arrival().on_heartbeat(*sent_at, utc_now());
    }
    log().info("Received app-level ping, sending text pong");
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(kTextPong.data(), kTextPong.size()),
                                           asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a broken connection shows up on the reading side
    (void)n;
  }
}

template <class Ws>
asio::awaitable<ReadEnd> read_loop(Ws& ws, QueueSender<AlertEvent> events,
                                   std::shared_ptr<bool> closing) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (*closing) co_return ReadEnd{Result{}};
      if (ec == websocket::error::closed) {
        log().info("Alert WS: received Close frame from server: {}", describe_close(ws.reason()));
        co_return ReadEnd{std::unexpected(std::string("Connection closed by server"))};
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return ReadEnd{std::unexpected(std::string("WebSocket stream ended"))};
      }
      co_return ReadEnd{std::unexpected("WebSocket receive error: " + ec.message())};
    }
    feed_health().on_message(FeedId::alerts, utc_now());
    if (!ws.got_text()) {
      log().debug("Received binary message (ignored)");
      continue;
    }
    co_await handle_text(ws, beast::buffers_to_string(buffer.data()), events);
  }
}

template <class Ws>
asio::awaitable<ShutdownSeen> close_on_shutdown(Ws& ws, WatchReceiver<bool>& shutdown,
                                                std::shared_ptr<bool> closing) {
  co_await until_raised(shutdown);
  *closing = true;
  log().info("Shutdown signal received, closing WebSocket");
  auto [ec] =
      co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the reader ends either way
  co_return ShutdownSeen{};
}

// Opens the connection: TCP (and TLS), the tuning, the WebSocket handshake.
template <class Ws>
asio::awaitable<Result> open(Ws& ws, const Target& target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  auto& tcp_layer = beast::get_lowest_layer(ws);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return std::unexpected(cec.message());

  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    if (!prepare_client_tls(tls, target.host)) {
      co_return std::unexpected(std::string("cannot set TLS server name"));
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(hec.message());
  }

  const bool keepalive = tune_socket(tcp_layer.socket());
  websocket::response_type response;
  const std::string host_header = target.host + ":" + target.port;
  auto [wec] = co_await ws.async_handshake(response, host_header, target.resource,
                                           asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(wec.message());
  log().info("WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
             std::string(response.reason()), keepalive ? "enabled" : "unavailable");
  co_return Result{};
}

template <class Ws>
asio::awaitable<Result> consume(Ws& ws, const Target& target, QueueSender<AlertEvent> events,
                                WatchReceiver<bool> shutdown) {
  // Shutdown while the connection is being made ends the attempt at once.
  auto opening = open(ws, target) || until_raised(shutdown);
  auto opened = co_await std::move(opening);
  if (opened.index() == 1) co_return Result{};
  if (auto& r = std::get<0>(opened); !r) co_return r;

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    // Beast answers pings itself, with the same payload, through its one writer.
    if (kind == websocket::frame_type::ping) {
      feed_health().on_message(FeedId::alerts, utc_now());
      log().info("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      log().debug("Received WebSocket pong");
    }
  });

  co_await send_event(events, AlertConnected{});

  auto ex = co_await asio::this_coro::executor;
  auto closing = std::make_shared<bool>(false);
  auto reader = asio::co_spawn(ex, read_loop(ws, events, closing), asio::deferred);
  auto watcher = asio::co_spawn(ex, close_on_shutdown(ws, shutdown, closing), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(reader), std::move(watcher));
  auto outcome =
      co_await std::move(group).async_wait(StopWatcherWhenReaderEnds{}, asio::use_awaitable);
  std::exception_ptr read_failure = std::get<1>(outcome);
  if (read_failure) std::rethrow_exception(read_failure);
  co_return std::move(std::get<2>(outcome).result);
}

}  // namespace

std::string mask_api_key(std::string_view url) {
  std::string out(url);
  const std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t pos = query + 1;
  while (pos <= out.size()) {
    std::size_t end = out.find_first_of("&#", pos);
    if (end == std::string::npos) end = out.size();
    const std::string_view param(out.data() + pos, end - pos);
    if (param.starts_with("api_key=")) {
      const std::size_t value = pos + 8;
      out.replace(value, end - value, kKeyMask);
      end = value + kKeyMask.size();
    }
    if (end >= out.size() || out[end] == '#') break;
    pos = end + 1;
  }
  return out;
}

WebSocketConsumer::WebSocketConsumer(std::string url, QueueSender<AlertEvent> events,
                                     WatchReceiver<bool> shutdown, std::chrono::milliseconds pause)
    : url_(std::move(url)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)),
      pause_(pause) {}

asio::awaitable<Result> WebSocketConsumer::connect_and_consume() {
  log().info("Connecting to WebSocket: {}", mask_api_key(url_));
  feed_health().set_state(FeedId::alerts, FeedState::connecting);
  auto target = parse_target(url_);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await asio::this_coro::executor;
  if (target->tls) {
    auto ctx = make_client_tls_context();
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
    co_return co_await consume(ws, *target, events_, shutdown_);
  }
  websocket::stream<beast::tcp_stream> ws(ex);
  co_return co_await consume(ws, *target, events_, shutdown_);
}

asio::awaitable<Result> WebSocketConsumer::run() {
  for (;;) {
    if (shutdown_.get() || shutdown_.sender_gone()) {
      log().info("Shutdown requested, stopping WebSocket consumer");
      co_return Result{};
    }
    auto result = co_await connect_and_consume();
    if (result) co_return Result{};
    log().error("WebSocket error: {}", result.error());
    co_await send_event(events_, AlertDisconnected{});

    asio::steady_timer pause(co_await asio::this_coro::executor, pause_);
    auto waiting = pause.async_wait(asio::use_awaitable) || shutdown_.changed();
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) {
      log().info("Reconnecting to WebSocket...");
      continue;
    }
    // The flag changed: stop when it is now true (or its owner is gone), else go again at once.
    if (!std::get<1>(woke) || shutdown_.get()) co_return Result{};
  }
}

}  // namespace kestrune
