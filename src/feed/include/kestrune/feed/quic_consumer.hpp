#pragma once

// The alert feed over QUIC: one connection at a time, authenticated on a control stream, with
// each server message on a stream of its own; reconnects after any failure with a fixed pause.
// Produces the same AlertEvents as the WebSocket consumer. On a change of the desktop's network
// the connection moves to a new local socket and goes on without a reconnect.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/model/server_message.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

class QuicConsumer {
 public:
  // `url` is quic://host:port. `pause` is the wait between attempts.
  QuicConsumer(std::string url, std::optional<std::string> api_key, QueueSender<AlertEvent> events,
               WatchReceiver<bool> shutdown, std::chrono::milliseconds pause = kReconnectPause);

  // Connects, consumes, and reconnects after every failure; returns (successfully) only once the
  // shutdown flag is true.
  boost::asio::awaitable<std::expected<void, std::string>> run();

  // One connection's life: success when it ended for shutdown, else the reason it ended.
  boost::asio::awaitable<std::expected<void, std::string>> connect_and_consume();

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  QueueSender<AlertEvent> events_;
  WatchReceiver<bool> shutdown_;
  std::chrono::milliseconds pause_;
  // A network change moves the connection to the new network; one during set-up restarts it.
  WatchReceiver<NetworkChange> network_ = network_changes().subscribe();
  bool restart_now_ = false;
};

}  // namespace kestrune
