#pragma once

// The alert feed supervisor: runs one alert consumer at a time, hands its events to the intake
// and the page, replaces it when new connection settings arrive, and stops on shutdown.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

// Connection settings for one consumer run.
struct ReconnectConfig {
  std::string ws_url;    // alert feed URL without credentials
  std::string protocol;  // only exactly "quic" selects QUIC
  std::string quic_url;
  std::optional<std::string> api_key;

  bool operator==(const ReconnectConfig&) const = default;
};

// "QUIC" for protocol "quic", else "WebSocket".
std::string protocol_label(const std::string& protocol);

struct SupervisorTiming {
  // The consumers' pause between connection attempts.
  std::chrono::milliseconds reconnect_pause{5000};
  // Connect + TLS + upgrade of one attempt.
  std::chrono::milliseconds open_limit = kWsOpenLimit;
};

// Runs until the application shutdown signal becomes true (or its sender is released).
// Spawn it on a strand of the runtime; each consumer gets a strand of its own.
boost::asio::awaitable<void> start_consumer(
    ReconnectConfig initial, std::shared_ptr<EventSink> sink, WatchReceiver<bool> shutdown,
    QueueReceiver<ReconnectConfig> reconnect_rx, SharedAlerts alerts, SharedSettings settings,
    SharedNotify cache_notify, SharedFlag connection_status, SupervisorTiming timing = {});

}  // namespace kestrune
