/*
 * Turns a pattern or news WebSocket into events for the page, through one loop parameterised by a
 * table of texts and a parser. run_side_feed puts a Loop on a strand. Its run method alternates
 * between connecting, connected_state and pause until shutdown. While connected, a separate reader
 * coroutine pushes items into a one-place queue, and the loop takes them out and passes them to
 * handle, which parses, logs and emits. The address, key, shutdown latch and network count live in
 * the Loop and need no lock because everything touching them runs on that strand; the connection
 * flag is shared outside it and has its own async lock.
 */
#include "kestrune/side_feeds/side_feed.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrune/feed/feed_health.hpp"
#include "kestrune/model/envelope.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/settings/url_rules.hpp"
#include "kestrune/side_feeds/ws_connection.hpp"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Delivers a timer's error code as a value instead of an exception, so a wait that is cancelled
// because another branch finished first ends quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Maps a parsed message variant to the common frame form. Record is deduced from the type of
// describe, which is why the callers put a unary + before their lambdas: it turns them into plain
// function pointers, and a bare lambda would not match.
template <class Message, class Record>
std::expected<SideFeedFrame, std::string> to_frame(
    const std::expected<Message, std::string>& message, std::string (*describe)(const Record&)) {
  if (!message) return std::unexpected(message.error());
  SideFeedFrame frame;
  if (auto* record = std::get_if<Record>(&*message)) {
    frame.kind = SideFeedFrame::Kind::record;
    frame.record_json = to_json(*record);
    frame.record_log = describe(*record);
  } else if (auto* status = std::get_if<FeedStatus>(&*message)) {
    frame.kind = SideFeedFrame::Kind::status;
    frame.connected = status->connected;
  } else {
    // Any alternative other than the record type and FeedStatus lands here and is answered like a
    // ping.
    frame.kind = SideFeedFrame::Kind::ping;
  }
  return frame;
}

std::expected<SideFeedFrame, std::string> parse_pattern_frame(std::string_view text) {
  return to_frame(
      pattern_server_message_from_json(text), +[](const PatternAlertMessage& p) {
        return "Received pattern: " + p.symbol + " " + p.pattern_type;
      });
}

std::expected<SideFeedFrame, std::string> parse_news_frame(std::string_view text) {
  return to_frame(
      news_server_message_from_json(text),
      +[](const NewsArticleMessage& a) { return "Received news: " + a.headline; });
}

// The texts with "{}" go through fmt::runtime, so the compiler does not check them: the number of
// placeholders has to match the arguments at the logging call, two for parse_failed and one for
// the others that have any.
const SideFeedKind kPattern{
    .log_source = "pattern",
    .record_event = "new-pattern",
    .status_event = "pattern-connection-status",
    .shutdown_requested = "Pattern consumer shutdown requested",
    .connecting = "Connecting to pattern WebSocket: {}",
    .connect_failed = "Failed to connect to pattern WebSocket: {}",
    .connected = "Pattern WebSocket connected (status: {})",
    .shutting_down = "Pattern consumer shutting down",
    .reconnect_while_connected = "Pattern consumer: reconnect requested with new config",
    .status_received = "Pattern status: connected={}",
    .app_ping = "Pattern: app-level ping received, sending text pong",
    .parse_failed = "Failed to parse pattern message: {} - {}",
    .ws_ping = "Pattern: WS ping received, sending WS pong",
    .closed_by_server = "Pattern WebSocket closed by server: {}",
    .read_error = "Pattern WebSocket error: {}",
    .stream_ended = "Pattern WebSocket stream ended",
    .reconnecting = "Reconnecting to pattern WebSocket...",
    .reconnect_skipping_delay = "Pattern consumer: reconnect with new config (skipping delay)",
    .network_changed = "Pattern consumer: network changed, reconnecting at once",
    .parse = &parse_pattern_frame,
};

// Loop's constructor recognises the news feed by the address of this object, so a copy of it would
// be reported under the patterns health entry.
const SideFeedKind kNews{
    .log_source = "news",
    .record_event = "new-news",
    .status_event = "news-connection-status",
    .shutdown_requested = "News consumer shutdown requested",
    .connecting = "Connecting to news WebSocket: {}",
    .connect_failed = "Failed to connect to news WebSocket: {}",
    .connected = "News WebSocket connected (status: {})",
    .shutting_down = "News consumer shutting down",
    .reconnect_while_connected = "News consumer: reconnect requested with new config",
    .status_received = "News status: connected={}",
    .app_ping = "News: app-level ping received, sending text pong",
    .parse_failed = "Failed to parse news message: {} - {}",
    .ws_ping = "News: WS ping received, sending WS pong",
    .closed_by_server = "News WebSocket closed by server: {}",
    .read_error = "News WebSocket error: {}",
    .stream_ended = "News WebSocket stream ended",
    .reconnecting = "Reconnecting to news WebSocket...",
    .reconnect_skipping_delay = "News consumer: reconnect with new config (skipping delay)",
    .network_changed = "News consumer: network changed, reconnecting at once",
    .parse = &parse_news_frame,
};

// Waits until a reconnect request may be there. A queue without senders never yields.
asio::awaitable<void> config_ready(QueueReceiver<WsReconnectConfig> rx) {
  // Parks on a timer with the furthest possible expiry, so in practice only cancellation by the
  // surrounding || group ends the wait. Returning at once instead would let an ended queue win the
  // group on each pass and make connected_state spin.
  if (rx.is_ended()) {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(kTuple);
    co_return;
  }
  co_await rx.ready();
}

// True when the shutdown signal changed; false when its sender is gone (treated as shutdown).
asio::awaitable<bool> shutdown_changed(WatchReceiver<bool>& rx) {
  co_return co_await rx.changed();
}

// Coroutines below take their state as parameters rather than lambda captures: parameters
// are moved into the coroutine frame, so nothing refers back to a temporary callable.
asio::awaitable<void> close_connection(std::shared_ptr<WsConnection> conn) {
  (void)co_await conn->close();
}

// Passes items on one at a time; with the queue's single place taken, send waits and no further
// read starts. The last item (closed, ended or failed) is still sent before the coroutine returns,
// because send is evaluated before the test of last. The shared pointer keeps the connection alive
// while a read is pending.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> conn,
                                  QueueSender<WsConnection::Item> tx) {
  for (;;) {
    auto item = co_await conn->read();
    const bool last = !std::holds_alternative<WsConnection::Text>(item) &&
                      !std::holds_alternative<WsConnection::Binary>(item);
    if (!co_await tx.send(std::move(item)) || last) co_return;
  }
}

class Loop {
 public:
  // A kind other than the news table counts as patterns for health reporting.
  Loop(const SideFeedKind& kind, SideFeedTask task)
      : kind_(kind),
        task_(std::move(task)),
        log_(logger(kind.log_source)),
        health_id_(&kind == &news_feed_kind() ? FeedId::news : FeedId::patterns) {}

  // Each pass is one connection attempt. A failed attempt, a lost connection and a new
  // configuration lead to pause; a network change skips it; shutdown returns directly, without
  // another status event.
  asio::awaitable<void> run() {
    for (;;) {
      if (shutdown_requested()) {
        log_->info(kind_.shutdown_requested);
        co_return;
      }
      const auto url = build_ws_url_with_auth(task_.ws_url, task_.api_key);
      // Logs the bare address, not url, since url may contain the key.
      log_->info(fmt::runtime(kind_.connecting), task_.ws_url);
      feed_health().set_state(health_id_, FeedState::connecting);
      // Taken before connecting, so that a change during the attempt is noticed. With a count of 4
      // here and 5 once the handshake is done, connected_state finds the difference on its first
      // pass and replaces the connection.
      network_seen_ = network_.get().count;
      // Shutdown and new settings are not looked at while this runs; open_limit bounds how long
      // they wait.
      auto connected =
          co_await WsConnection::connect(co_await asio::this_coro::executor, url, task_.open_limit);
      if (!connected) {
        log_->error(fmt::runtime(kind_.connect_failed), connected.error());
        co_await set_flag(false);
      } else {
        log_->info(fmt::runtime(kind_.connected), connected->status);
        co_await set_flag(true);
        const End end = co_await connected_state(std::move(connected->connection));
        if (end == End::shutdown) co_return;
        // Clearing the flag comes before the network_changed shortcut, so the page sees false,
        // then true again once the new connection stands.
        co_await set_flag(false);
        if (end == End::network_changed) continue;
      }
      if (!co_await pause()) co_return;
    }
  }

 private:
  // The value decides what run does next: shutdown ends the task, left takes the pause,
  // network_changed goes straight to a new attempt.
  enum class End { shutdown, left, network_changed };

  bool network_changed() const { return network_.get().count != network_seen_; }

  bool shutdown_requested() {
    // Once the sender is gone the stored value can no longer turn true, so reading it alone would
    // keep the loop running; the latch stands in for it.
    if (shutdown_gone_) return true;
    return task_.shutdown.get();
  }

  // Updates health state, shared flag and page in that order. The inner block releases the lock
  // before emit, so the sink does not run while the flag is held. The event goes out even if the
  // value is unchanged, for example after each failed attempt.
  asio::awaitable<void> set_flag(bool value) {
    feed_health().set_state(health_id_, value ? FeedState::connected : FeedState::down);
    {
      auto guard = co_await task_.flag->lock();
      *guard = value;
    }
    task_.emit(kind_.status_event, value ? "true" : "false");
  }

  // The Close frame goes out in the background: waiting for the peer's answer must not hold
  // up the flag, the event or the task's end. The connection lives until it is done.
  static void close_in_background(std::shared_ptr<WsConnection> conn,
                                  asio::any_io_executor executor) {
    // The coroutine owns a shared pointer, so the connection may outlive the Loop that started
    // this.
    asio::co_spawn(executor, close_connection(std::move(conn)), asio::detached);
  }

  asio::awaitable<End> connected_state(std::shared_ptr<WsConnection> conn) {
    auto executor = co_await asio::this_coro::executor;
    auto log = log_;
    auto ws_ping = kind_.ws_ping;
    // Captures copies instead of this: a connection closing in the background can still receive a
    // ping after the Loop is destroyed.
    conn->on_ping([log, ws_ping, id = health_id_] {
      feed_health().on_message(id, utc_now());
      log->info(ws_ping);
    });

    // The reader owns the receiving side; frames reach this loop through a one-place queue so
    // that shutdown and new settings can be looked at first without cancelling a read.
    auto [frames_tx, frames_rx] = make_queue<WsConnection::Item>(executor, 1);
    asio::co_spawn(executor, read_frames(conn, frames_tx), asio::detached);
    // Releasing the queue (frames_rx going away) stops the reader at its next hand-over.
    struct StopReader {
      QueueReceiver<WsConnection::Item>& rx;
      ~StopReader() { rx.close(); }
    } stop_reader{frames_rx};

    // The order of the checks is the priority: shutdown, new settings, network change, then one
    // frame. Since continue returns to the top after each frame, a busy feed cannot delay a
    // shutdown by more than the frame in hand.
    for (;;) {
      if (shutdown_requested()) {
        log_->info(kind_.shutting_down);
        close_in_background(conn, executor);
        co_return End::shutdown;
      }
      if (auto config = task_.reconnect.try_receive()) {
        log_->info(kind_.reconnect_while_connected);
        // Only stored here; run uses the new address and key when it builds the next URL, after
        // the pause.
        task_.ws_url = std::move(config->ws_url);
        task_.api_key = std::move(config->api_key);
        close_in_background(conn, executor);
        co_return End::left;
      }
      if (network_changed()) {
        // A connection made on the old network may be dead without either end knowing until
        // keep-alives time out: a new one now, and the old one closed on the side.
        log_->info(kind_.network_changed);
        close_in_background(conn, executor);
        co_return End::network_changed;
      }
      if (auto item = frames_rx.try_receive()) {
        if (!co_await handle(*item, *conn)) co_return End::left;
        continue;
      }
      // These branches only wait. Whatever woke the loop is taken at the top by the checks, so
      // their order holds even when several things are ready together. The result's index follows
      // the operand order, with 0 for shutdown.
      auto woke = co_await (shutdown_changed(task_.shutdown) || config_ready(task_.reconnect) ||
                            frames_rx.ready() || until_network_change(network_, network_seen_));
      // False means the sender is gone. A real change needs no action here, because the next pass
      // reads the new value.
      if (woke.index() == 0 && !std::get<0>(woke)) shutdown_gone_ = true;
    }
  }

  // False when the item ends the connection.
  asio::awaitable<bool> handle(WsConnection::Item& item, WsConnection& conn) {
    if (std::holds_alternative<WsConnection::Text>(item) ||
        std::holds_alternative<WsConnection::Binary>(item)) {
      // Counted before parsing, so a frame that cannot be parsed still shows the feed as alive.
      feed_health().on_message(health_id_, utc_now());
    }
    if (auto* text = std::get_if<WsConnection::Text>(&item)) {
      auto frame = kind_.parse(text->text);
      // An unreadable frame is logged and skipped; the connection stays open.
      if (!frame) {
        log_->warn(fmt::runtime(kind_.parse_failed), frame.error(), log_quote(text->text));
        co_return true;
      }
      switch (frame->kind) {
        case SideFeedFrame::Kind::record:
          // Passed as a plain message, not a format string, so a headline containing "{}" is
          // logged as it stands.
          log_->debug(frame->record_log);
          task_.emit(kind_.record_event, std::move(frame->record_json));
          break;
        case SideFeedFrame::Kind::status:
          log_->debug(fmt::runtime(kind_.status_received), frame->connected ? "true" : "false");
          // The service's own status overrides the flag while the socket stays open:
          // connected=false marks the feed as down without reconnecting, and a later true restores
          // it.
          co_await set_flag(frame->connected);
          break;
        case SideFeedFrame::Kind::ping:
          log_->info(kind_.app_ping);
          (void)co_await conn.send_text(kTextPong);
          break;
      }
      co_return true;
    }
    // Binary frames carry nothing for the page; they only count as a sign of life above.
    if (std::holds_alternative<WsConnection::Binary>(item)) co_return true;
    if (auto* closed = std::get_if<WsConnection::Closed>(&item)) {
      log_->info(fmt::runtime(kind_.closed_by_server), closed->frame);
    } else if (auto* failed = std::get_if<WsConnection::Failed>(&item)) {
      log_->error(fmt::runtime(kind_.read_error), failed->error);
    } else {
      log_->info(kind_.stream_ended);
    }
    co_return false;
  }

  // False when the task is to end.
  asio::awaitable<bool> pause() {
    // Created once, outside the loop, so a wake-up that brings no request does not restart the
    // five seconds.
    asio::steady_timer timer(co_await asio::this_coro::executor, kSideFeedPause);
    for (;;) {
      if (shutdown_requested()) co_return false;
      if (auto config = task_.reconnect.try_receive()) {
        log_->info(kind_.reconnect_skipping_delay);
        task_.ws_url = std::move(config->ws_url);
        task_.api_key = std::move(config->api_key);
        co_return true;
      }
      // A new network may well reach the service the old one could not: try it at once.
      auto woke = co_await (timer.async_wait(kTuple) || config_ready(task_.reconnect) ||
                            shutdown_changed(task_.shutdown) ||
                            until_network_change(network_, network_seen_));
      // The index follows the operand order above: 0 timer, 1 configuration, 2 shutdown, 3 network
      // change.
      switch (woke.index()) {
        case 0:
        case 3:
          log_->info(kind_.reconnecting);
          co_return true;
        case 1:
          break;  // the request is taken at the top; the timer keeps its expiry
        default:
          if (!std::get<2>(woke)) shutdown_gone_ = true;
          // A change back to false starts the next attempt at once.
          co_return !shutdown_requested();
      }
    }
  }

  // Held by reference, so the table must outlive the loop; the two defined here have static
  // lifetime.
  const SideFeedKind& kind_;
  SideFeedTask task_;
  std::shared_ptr<spdlog::logger> log_;
  FeedId health_id_;
  // Not reset once set: it makes a lost shutdown sender count as a request from then on.
  bool shutdown_gone_ = false;
  WatchReceiver<NetworkChange> network_ = network_changes().subscribe();
  std::uint64_t network_seen_ = 0;  // the count when the current attempt began
};

// Keeps the Loop in this coroutine's frame for as long as run is active. The kind comes as a
// pointer, so its address, which the constructor compares, is preserved.
asio::awaitable<void> run_loop(const SideFeedKind* kind, SideFeedTask task) {
  Loop loop(*kind, std::move(task));
  co_await loop.run();
}

}  // namespace

const SideFeedKind& pattern_feed_kind() {
  return kPattern;
}
const SideFeedKind& news_feed_kind() {
  return kNews;
}

asio::awaitable<void> run_side_feed(const SideFeedKind& kind, SideFeedTask task) {
  // The loop, its reader and background closes share this strand, which meets WsConnection's
  // one-strand rule even if the caller's executor runs on several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_loop(&kind, std::move(task)), asio::use_awaitable);
}

asio::awaitable<void> start_pattern_consumer(SideFeedEmit emit, std::string ws_url,
                                             std::optional<std::string> api_key,
                                             WatchReceiver<bool> shutdown,
                                             std::shared_ptr<ConnectionFlag> flag,
                                             QueueReceiver<WsReconnectConfig> reconnect) {
  // A named task: a braced temporary inside co_await is mishandled by some compilers.
  SideFeedTask task{std::move(emit),     std::move(ws_url), std::move(api_key),
                    std::move(shutdown), std::move(flag),   std::move(reconnect)};
  // Completes only when the loop ends. open_limit is not among the fields filled above, so it
  // keeps its default, kWsOpenLimit.
  co_await run_side_feed(kPattern, std::move(task));
}

asio::awaitable<void> start_news_consumer(SideFeedEmit emit, std::string ws_url,
                                          std::optional<std::string> api_key,
                                          WatchReceiver<bool> shutdown,
                                          std::shared_ptr<ConnectionFlag> flag,
                                          QueueReceiver<WsReconnectConfig> reconnect) {
  // A named task: a braced temporary inside co_await is mishandled by some compilers.
  SideFeedTask task{std::move(emit),     std::move(ws_url), std::move(api_key),
                    std::move(shutdown), std::move(flag),   std::move(reconnect)};
  co_await run_side_feed(kNews, std::move(task));
}

}  // namespace kestrune
