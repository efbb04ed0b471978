#include "kestrune/feed/ws_consumer.hpp"

#include <openssl/ssl.h>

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
#include <optional>

#include "kestrune/feed/feed_health.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/runtime/tls_client.hpp"
#include "retry_pause.hpp"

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
constexpr std::string_view kNetworkChanged = "the network changed";

spdlog::logger& log() {
  static auto l = logger("feed");
  return *l;
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_field;  // the Host header: an IPv6 literal keeps its brackets
  std::string resource;    // path and query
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
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : (t.tls ? "443" : "80");
  t.host_field = parsed->encoded_host_and_port();
  t.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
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

// What one text message asks of the reader: an event for the supervisor, a text pong, or
// nothing (it was logged).
struct TextOutcome {
  std::optional<AlertEvent> event;
  bool pong = false;
};

TextOutcome read_text(std::string_view text) {
  auto message = server_message_from_json(text);
  if (!message) {
    log().warn("Failed to parse WebSocket message: {} - {}", message.error(), log_quote(text));
    return {};
  }
  if (auto* row = std::get_if<AlertRow>(&*message)) return {AlertEvent(std::move(*row))};
  if (auto* context = std::get_if<NewsContext>(&*message)) {
    log().debug("Received NewsContext for {}", context->symbol);
    return {AlertEvent(std::move(*context))};
  }
  if (auto* status = std::get_if<FeedStatus>(&*message)) {
    log().debug("Received status: connected={}", status->connected);
    if (status->sent_at) feed_health().arrival().on_heartbeat(*status->sent_at, utc_now());
    return {status->connected ? AlertEvent(AlertConnected{}) : AlertEvent(AlertDisconnected{})};
  }
  if (auto sent_at = std::get<FeedPing>(*message).sent_at) {
    feed_health().arrival().on_heartbeat(*sent_at, utc_now());
  }
  log().info("Received app-level ping, sending text pong");
  return {std::nullopt, true};
}

// How the watcher ended the connection, for the reader to report.
struct Ending {
  bool shutdown = false;         // a clean close for shutdown
  bool network_changed = false;  // the socket dropped for a new network
};

template <class Ws>
asio::awaitable<ReadEnd> read_loop(Ws& ws, QueueSender<AlertEvent> events,
                                   std::shared_ptr<Ending> closing,
                                   std::shared_ptr<bool> close_received) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (closing->shutdown) co_return ReadEnd{Result{}};
      if (closing->network_changed) {
        co_return ReadEnd{std::unexpected(std::string(kNetworkChanged))};
      }
      // A server that closes TCP right after its Close frame makes the reply fail; the Close is
      // still what ended the connection.
      if (ec == websocket::error::closed || *close_received) {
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
    // Read in place: the message is one contiguous block of the buffer.
    const auto data = buffer.cdata();
    auto outcome = read_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Each event is on the channel before the next message is read; with room there, without
    // a suspension.
    if (outcome.event && !events.try_send_keep(*outcome.event)) {
      co_await send_event(events, std::move(*outcome.event));
    }
    if (outcome.pong) {
      ws.text(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(kTextPong.data(), kTextPong.size()),
                                               asio::as_tuple(asio::use_awaitable));
      (void)wec;  // a broken connection shows up on the reading side
      (void)wn;
    }
  }
}

// On a network change the socket is dropped without a closing handshake: the old network may
// be gone, and waiting for an answer that never comes would only lengthen the gap.
template <class Ws>
asio::awaitable<ShutdownSeen> close_on_shutdown(Ws& ws, WatchReceiver<bool>& shutdown,
                                                WatchReceiver<NetworkChange>& network,
                                                std::uint64_t network_seen,
                                                std::shared_ptr<Ending> closing) {
  auto woke = co_await (until_raised(shutdown) || until_network_change(network, network_seen));
  if (woke.index() == 1) {
    closing->network_changed = true;
    log().info("Network changed, reconnecting WebSocket at once");
    beast::get_lowest_layer(ws).close();
    co_return ShutdownSeen{};
  }
  closing->shutdown = true;
  log().info("Shutdown signal received, closing WebSocket");
  auto [ec] =
      co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the reader ends either way
  co_return ShutdownSeen{};
}

// Opens the connection: TCP (and TLS), the tuning, the WebSocket handshake.
template <class Ws>
asio::awaitable<Result> open(Ws& ws, const Target& target, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  auto& tcp_layer = beast::get_lowest_layer(ws);
  // One deadline for connect, TLS and upgrade; cleared once the connection is up.
  tcp_layer.expires_after(limit);
  const auto timed_out = [&](const boost::system::error_code& ec) {
    return ec == beast::error::timeout
               ? "no answer within " + std::to_string(limit.count() / 1000) + " s while connecting"
               : ec.message();
  };
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return std::unexpected(timed_out(cec));

  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    if (!prepare_client_tls(tls, target.host)) {
      co_return std::unexpected(std::string("cannot set TLS server name"));
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(timed_out(hec));
  }

  const bool keepalive = tune_feed_socket(tcp_layer.socket().native_handle());
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, target.host_field, target.resource,
                                           asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(timed_out(wec));
  tcp_layer.expires_never();
  log().info("WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
             std::string(response.reason()), keepalive ? "enabled" : "unavailable");
  co_return Result{};
}

template <class Ws>
asio::awaitable<Result> consume(Ws& ws, const Target& target, QueueSender<AlertEvent> events,
                                WatchReceiver<bool> shutdown, std::chrono::milliseconds limit,
                                WatchReceiver<NetworkChange>& network, std::uint64_t network_seen) {
  ws.read_message_max(kWsMessageLimit);
  // Shutdown while the connection is being made ends the attempt at once; so does a network
  // change (the attempt starts again on the new network).
  auto opening = open(ws, target, limit) || until_raised(shutdown) ||
                 until_network_change(network, network_seen);
  auto opened = co_await std::move(opening);
  if (opened.index() == 1) co_return Result{};
  if (opened.index() == 2) co_return std::unexpected(std::string(kNetworkChanged));
  if (auto& r = std::get<0>(opened); !r) co_return r;

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto close_received = std::make_shared<bool>(false);
  ws.control_callback([close_received](websocket::frame_type kind, beast::string_view) {
    // Beast answers pings itself, with the same payload, through its one writer.
    if (kind == websocket::frame_type::ping) {
      feed_health().on_message(FeedId::alerts, utc_now());
      log().info("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      log().debug("Received WebSocket pong");
    } else {
      *close_received = true;
    }
  });

  co_await send_event(events, AlertConnected{});

  auto ex = co_await asio::this_coro::executor;
  auto closing = std::make_shared<Ending>();
  auto reader = asio::co_spawn(ex, read_loop(ws, events, closing, close_received), asio::deferred);
  auto watcher = asio::co_spawn(ex, close_on_shutdown(ws, shutdown, network, network_seen, closing),
                                asio::deferred);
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
                                     WatchReceiver<bool> shutdown, std::chrono::milliseconds pause,
                                     std::chrono::milliseconds open_limit)
    : url_(std::move(url)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)),
      pause_(pause),
      open_limit_(open_limit) {}

asio::awaitable<Result> WebSocketConsumer::connect_and_consume() {
  log().info("Connecting to WebSocket: {}", mask_api_key(url_));
  feed_health().set_state(FeedId::alerts, FeedState::connecting);
  auto target = parse_target(url_);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t network_seen = network_.get().count;
  if (target->tls) {
    auto ctx = make_client_tls_context();
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
    co_return co_await consume(ws, *target, events_, shutdown_, open_limit_, network_,
                               network_seen);
  }
  websocket::stream<beast::tcp_stream> ws(ex);
  co_return co_await consume(ws, *target, events_, shutdown_, open_limit_, network_, network_seen);
}

asio::awaitable<Result> WebSocketConsumer::run() {
  for (;;) {
    if (shutdown_.get() || shutdown_.sender_gone()) {
      log().info("Shutdown requested, stopping WebSocket consumer");
      co_return Result{};
    }
    auto result = co_await connect_and_consume();
    if (result) co_return Result{};
    if (result.error() == kNetworkChanged) {
      // Not a failure of the service: no pause, and the gap is filled once connected again.
      co_await send_event(events_, AlertDisconnected{});
      log().info("Reconnecting to WebSocket...");
      continue;
    }
    log().error("WebSocket error: {}", result.error());
    co_await send_event(events_, AlertDisconnected{});

    const bool again = co_await pause_before_retry(shutdown_, pause_);
    if (!again) co_return Result{};
    log().info("Reconnecting to WebSocket...");
  }
}

}  // namespace kestrune
