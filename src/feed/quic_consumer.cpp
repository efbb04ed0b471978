#include "kestrune/feed/quic_consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrune/feed/feed_health.hpp"
#include "kestrune/feed/quic_protocol.hpp"
#include "kestrune/runtime/log.hpp"
#include "quic_client.hpp"
#include "retry_pause.hpp"

// g++ 12 at -O2 reports the coroutine frame's own operator delete as mismatched with its
// operator new in connect_and_consume (a false positive: both are Asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Result = std::expected<void, std::string>;

namespace {

spdlog::logger& log() {
  static auto l = logger("feed");
  return *l;
}

enum class Phase { handshake, auth, receiving };

// The server's address: a literal as it is, a name through the system resolver (the first
// address it gives). Empty when the shutdown flag was raised meanwhile.
asio::awaitable<std::expected<std::optional<udp::endpoint>, std::string>> resolve(
    const quic::Target& target, WatchReceiver<bool>& shutdown) {
  if (target.literal) {
    co_return udp::endpoint(asio::ip::make_address(target.host), target.port);
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto lookup = resolver.async_resolve(target.host, std::to_string(target.port),
                                       asio::as_tuple(asio::use_awaitable)) ||
                until_raised(shutdown);
  auto done = co_await std::move(lookup);
  if (done.index() == 1) co_return std::optional<udp::endpoint>{};
  auto [ec, results] = std::get<0>(done);
  if (ec)
    co_return std::unexpected("DNS resolution failed for '" + target.host + "': " + ec.message());
  if (results.empty()) co_return std::unexpected("No addresses found for '" + target.host + "'");
  co_return std::optional<udp::endpoint>(results.begin()->endpoint());
}

asio::awaitable<void> send_event(const QueueSender<AlertEvent>& events, AlertEvent event) {
  // A failed send means the supervisor has let go of this consumer; nothing to do about it.
  co_await events.send(std::move(event));
}

// One server message, already checked for size: UTF-8, then the message itself.
asio::awaitable<void> handle_message(const std::string& bytes, quic::Client& client,
                                     const QueueSender<AlertEvent>& events) {
  if (auto bad = quic::utf8_error(bytes)) {
    log().debug("QUIC alert: invalid UTF-8: {}", *bad);
    co_return;
  }
  auto message = server_message_from_json(bytes);
  if (!message) {
    log().warn("QUIC alert: failed to parse message: {} - {}", message.error(), bytes);
    co_return;
  }
  if (auto* row = std::get_if<AlertRow>(&*message)) {
    co_await send_event(events, std::move(*row));
  } else if (auto* context = std::get_if<NewsContext>(&*message)) {
    log().debug("QUIC alert: received NewsContext for {}", context->symbol);
    co_await send_event(events, std::move(*context));
  } else if (auto* status = std::get_if<FeedStatus>(&*message)) {
    log().debug("QUIC alert: status connected={}", status->connected);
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
    client.write_control(quic::kPongLine);  // sent with the next flush; a failure shows later
  }
}

}  // namespace

QuicConsumer::QuicConsumer(std::string url, std::optional<std::string> api_key,
                           QueueSender<AlertEvent> events, WatchReceiver<bool> shutdown,
                           std::chrono::milliseconds pause)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)),
      pause_(pause) {}

asio::awaitable<Result> QuicConsumer::connect_and_consume() {
  restart_now_ = false;
  // Changes before this attempt are behind it: it starts on the network there is now.
  std::uint64_t network_seen = network_.get().count;
  auto target = quic::parse_url(url_);
  if (!target) co_return std::unexpected(target.error());
  feed_health().set_state(FeedId::alerts, FeedState::connecting);
  // Resolution is abandoned as soon as the flag is raised, so a slow resolver cannot hold up
  // the window's close.
  auto remote = co_await resolve(*target, shutdown_);
  if (!remote) co_return std::unexpected(remote.error());
  if (!*remote) co_return Result{};

  auto ex = co_await asio::this_coro::executor;
  auto created = quic::Client::create(ex, **remote, target->host, target->literal);
  if (!created) co_return std::unexpected(created.error());
  quic::Client& client = **created;
  if (auto r = client.flush(); !r) co_return r;

  Phase phase = Phase::handshake;
  for (;;) {
    // A change of the flag that completed while losing the race below is already marked seen:
    // the value itself is looked at every round, or a shutdown could go unnoticed.
    if (shutdown_.get() || shutdown_.sender_gone()) {
      if (phase == Phase::handshake) co_return Result{};
      if (phase == Phase::receiving) log().info("QUIC alerts: shutdown signal");
      client.close(0, "shutdown");
      co_return Result{};
    }
    if (const NetworkChange change = network_.get(); change.count != network_seen) {
      network_seen = change.count;
      if (phase != Phase::receiving) {
        // A handshake begun on the old network may never finish: start again on the new one.
        restart_now_ = true;
        co_return std::unexpected(std::string("the network changed while connecting"));
      }
      // The connection moves to a socket on the new network and keeps its streams: no new
      // handshake, no alert lost.
      log().info("QUIC alerts: network changed, moving the connection to a new local socket");
      if (auto r = client.move_to_new_path(change.local); !r) {
        log().warn("QUIC alerts: {}; connecting again", r.error());
        restart_now_ = true;
        co_return r;
      }
    }
    if (auto moved = client.take_move_outcome()) {
      if (moved->validated) {
        log().info("QUIC alerts: the connection now runs from {}", moved->local);
      } else if (moved->going_back) {
        log().warn(
            "QUIC alerts: the new path from {} did not answer; the connection goes back to "
            "the old one",
            moved->local);
      } else {
        log().warn("QUIC alerts: no network path answers (the last tried: {}); connecting again",
                   moved->local);
        restart_now_ = true;
        co_return std::unexpected(std::string("no network path answers"));
      }
    }
    if (phase == Phase::handshake && client.handshake_completed()) {
      if (auto r = client.check_alpn(); !r) co_return r;
      const auto& remote = client.remote();
      const std::string address = remote.address().is_v6()
                                      ? "[" + remote.address().to_string() + "]"
                                      : remote.address().to_string();
      log().info("QUIC alerts: connected to {}:{}", address, remote.port());
      if (auto r = client.open_control(quic::auth_line(api_key_)); !r) co_return r;
      if (auto r = client.flush(); !r) co_return r;
      phase = Phase::auth;
    }
    if (phase == Phase::auth) {
      auto& answer = client.answer();
      if (answer.state() == quic::AnswerReader::State::too_large) {
        co_return std::unexpected(std::string("Response too large"));
      }
      if (answer.state() == quic::AnswerReader::State::complete) {
        if (auto bad = quic::utf8_error(answer.line())) {
          co_return std::unexpected("QUIC auth answer is not UTF-8: " + *bad);
        }
        if (!quic::auth_accepted(answer.line())) {
          co_return std::unexpected("QUIC auth failed: " + answer.line());
        }
        log().info("QUIC alerts: authenticated");
        co_await send_event(events_, AlertConnected{});
        phase = Phase::receiving;
      } else if (client.control_ended()) {
        co_return std::unexpected(std::string("QUIC auth stream ended before the answer"));
      }
    }
    if (phase == Phase::receiving) {
      while (auto outcome = client.next_stream()) {
        if (outcome->still_open) client.stop_reading(outcome->stream_id);
        if (outcome->kind == quic::StreamOutcome::Kind::too_large) {
          log().warn("QUIC alert: payload too large: {} bytes", outcome->length);
        } else if (outcome->kind == quic::StreamOutcome::Kind::message) {
          feed_health().on_message(FeedId::alerts, utc_now());
          co_await handle_message(outcome->text, client, events_);
        }
      }
      // Pongs and the stop-reading requests go out now rather than at the next expiry.
      if (auto r = client.flush(); !r) {
        log().error("QUIC alert: uni stream accept error: {}", r.error());
        co_return std::unexpected("QUIC uni stream error: " + r.error());
      }
    }

    auto woke = co_await (client.step() || shutdown_.changed() ||
                          until_network_change(network_, network_seen));
    if (woke.index() == 2) continue;  // handled at the top of the round
    if (woke.index() == 1) {
      const bool raised = std::get<1>(woke) ? shutdown_.get() : true;
      if (phase == Phase::handshake) co_return Result{};  // any change abandons the attempt
      if (!raised) continue;
      if (phase == Phase::receiving) log().info("QUIC alerts: shutdown signal");
      client.close(0, "shutdown");
      co_return Result{};
    }
    if (auto& r = std::get<0>(woke); !r) {
      if (phase != Phase::receiving) co_return std::unexpected(r.error());
      log().error("QUIC alert: uni stream accept error: {}", r.error());
      co_return std::unexpected("QUIC uni stream error: " + r.error());
    }
  }
}

asio::awaitable<Result> QuicConsumer::run() {
  for (;;) {
    if (shutdown_.get() || shutdown_.sender_gone()) {
      log().info("Shutdown requested, stopping QUIC alert consumer");
      co_return Result{};
    }
    auto result = co_await connect_and_consume();
    if (result) co_return Result{};
    if (restart_now_) {
      // The network changed under the attempt: not a failure of the service, and waiting would
      // only lengthen the gap.
      log().info("QUIC alerts: {}", result.error());
      co_await send_event(events_, AlertDisconnected{});
      log().info("Reconnecting to QUIC alerts...");
      continue;
    }
    log().error("QUIC alert error: {}", result.error());
    co_await send_event(events_, AlertDisconnected{});

    const bool again = co_await pause_before_retry(shutdown_, pause_);
    if (!again) co_return Result{};
    log().info("Reconnecting to QUIC alerts...");
  }
}

}  // namespace kestrune
