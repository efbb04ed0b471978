#include "kestrune/feed/supervisor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kestrune/feed/feed_health.hpp"
#include "kestrune/feed/gap_fill.hpp"
#include "kestrune/feed/intake.hpp"
#include "kestrune/feed/quic_consumer.hpp"
#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/url_rules.hpp"

// g++ 12 at -O2 reports the coroutine frame's own operator delete as mismatched with its
// operator new in start_consumer (a false positive: both are Asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& log() {
  static auto l = logger("feed");
  return *l;
}

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// One consumer run: its task, its shutdown flag and its event channel.
class ConsumerRun {
 public:
  ConsumerRun(asio::any_io_executor ex, const ReconnectConfig& config,
              const SupervisorTiming& timing)
      : strand_(asio::make_strand(ex)), cancel_(std::make_shared<asio::cancellation_signal>()) {
    auto [events_tx, events_rx] = make_queue<AlertEvent>(ex, kAlertChannelCapacity);
    events_ = std::move(events_rx);
    auto flag_rx = flag_.subscribe();
    label_ = protocol_label(config.protocol);
    if (config.protocol == "quic") {
      log().info("Starting QUIC alert consumer: {}", config.quic_url);
      asio::co_spawn(
          strand_,
          [](QuicConsumer consumer) -> asio::awaitable<std::expected<void, std::string>> {
            co_return co_await consumer.run();
          }(QuicConsumer(config.quic_url, config.api_key, std::move(events_tx), std::move(flag_rx),
                                    timing.reconnect_pause)),
          asio::bind_cancellation_slot(cancel_->slot(), TaskEnd{"QUIC", cancel_}));
    } else {
      const std::string url = build_ws_url_with_auth(config.ws_url, config.api_key);
      log().info("Starting WebSocket consumer: {}", config.ws_url);
      asio::co_spawn(
          strand_,
          [](WebSocketConsumer consumer) -> asio::awaitable<std::expected<void, std::string>> {
            co_return co_await consumer.run();
          }(WebSocketConsumer(url, std::move(events_tx), std::move(flag_rx), timing.reconnect_pause,
                                         timing.open_limit)),
          asio::bind_cancellation_slot(cancel_->slot(), TaskEnd{"WebSocket", cancel_}));
    }
  }

  ConsumerRun(const ConsumerRun&) = delete;
  ConsumerRun& operator=(const ConsumerRun&) = delete;

  ~ConsumerRun() { stop(); }

  // Raises the consumer's flag and aborts its task at once (no waiting for a clean close).
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    flag_.send(true);
    asio::post(strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::terminal); });
    events_.close();  // queued events are discarded
  }

  const QueueReceiver<AlertEvent>& events() const { return events_; }
  const std::string& label() const { return label_; }

 private:
  // The task's completion handler keeps the cancellation signal alive: the task clears its
  // slot when it ends, which may be long after stop() emitted the signal.
  struct TaskEnd {
    const char* kind;
    std::shared_ptr<asio::cancellation_signal> signal;
    void operator()(std::exception_ptr e, std::expected<void, std::string> result) const {
      if (e && !is_abort(e)) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          log().error("{} consumer error: {}", kind, err.what());
        }
      } else if (!e && !result) {
        log().error("{} consumer error: {}", kind, result.error());
      }
    }
  };

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  WatchSender<bool> flag_{false};
  QueueReceiver<AlertEvent> events_;
  std::string label_;
  bool stopped_ = false;
};

void emit_status(EventSink& sink, bool connected, const std::string& label) {
  emit_event(sink, "connection-status",
             connected ? R"({"connected":true,"protocol":")" + label + "\"}"
                       : std::string(R"({"connected":false})"));
}

}  // namespace

std::string protocol_label(const std::string& protocol) {
  return protocol == "quic" ? "QUIC" : "WebSocket";
}

asio::awaitable<void> start_consumer(ReconnectConfig initial, std::shared_ptr<EventSink> sink,
                                     WatchReceiver<bool> shutdown,
                                     QueueReceiver<ReconnectConfig> reconnect_rx,
                                     SharedAlerts alerts, SharedSettings settings,
                                     SharedNotify cache_notify, SharedFlag connection_status,
                                     SupervisorTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  // One wake-up source for the four inputs (shutdown, reconnect requests, the consumer's
  // events, a gap-fill's answer): each of them wakes it, and the loop looks at all three after every wake-up. A
  // wake-up that comes while the loop is busy is kept, so nothing is missed, and waiting costs
  // one suspension instead of a race of three waits whose losers are cancelled.
  auto wake = std::make_shared<Notify>(ex);
  shutdown.wake_on_change(wake);
  if (reconnect_rx) reconnect_rx.wake_also(wake);
  ReconnectConfig config = std::move(initial);
  auto current = std::make_unique<ConsumerRun>(ex, config, timing);
  current->events().wake_also(wake);
  GapFill gap_fill(settings, alerts, cache_notify, sink, shutdown, wake);
  // The loop ends by its condition (no co_return inside it): g++ 12 miscompiles that form.
  while (!shutdown.get() && !shutdown.sender_gone()) {
    if (reconnect_rx) {
      if (auto next = reconnect_rx.try_receive()) {
        log().info("Reconnect requested, stopping current consumer");
        current.reset();
        config = std::move(*next);
        current = std::make_unique<ConsumerRun>(ex, config, timing);
        current->events().wake_also(wake);
        continue;
      }
    }
    // A gap-fill's answer is taken between live alerts: it never holds them back.
    if (gap_fill.pending() > 0) co_await gap_fill.take_answers();
    if (auto event = current->events().try_receive()) {
      if (auto* row = std::get_if<AlertRow>(&*event)) {
        if (gap_fill.already_recovered(*row)) continue;
        co_await process_alert_row(std::move(*row), settings, alerts, cache_notify, sink);
      } else if (auto* context = std::get_if<NewsContext>(&*event)) {
        forward_news_context(*context, *sink);
      } else {
        const bool connected = std::holds_alternative<AlertConnected>(*event);
        {
          auto flag = co_await connection_status->lock();
          *flag = connected;
        }
        feed_health().set_state(FeedId::alerts,
                                connected ? FeedState::connected : FeedState::down);
        emit_status(*sink, connected, current->label());
        if (connected) {
          log().info("Connected via {}", current->label());
        } else {
          log().info("Disconnected from {}", current->label());
        }
        co_await gap_fill.on_connection(connected);
      }
      continue;
    }
    co_await wake->notified();
  }
  log().info("Consumer shutting down");
  current.reset();
}

}  // namespace kestrune
