#pragma once

// One WebSocket connection to the alert feed at a time, reconnecting after any failure with a
// fixed pause (none after a change of the desktop's network). Every server message becomes an
// AlertEvent on the supervisor's channel.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "kestrune/model/server_message.hpp"
#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

inline constexpr std::chrono::milliseconds kReconnectPause{5000};
inline constexpr std::size_t kAlertChannelCapacity = 512;

// The URL with the value of every `api_key` query parameter replaced by a mask, whatever the
// value holds. For logging.
std::string mask_api_key(std::string_view url);

class WebSocketConsumer {
 public:
  // `url` already carries the API key. `pause` is the wait between attempts; `open_limit` bounds
  // connect, TLS and upgrade of one attempt.
  WebSocketConsumer(std::string url, QueueSender<AlertEvent> events, WatchReceiver<bool> shutdown,
                    std::chrono::milliseconds pause = kReconnectPause,
                    std::chrono::milliseconds open_limit = kWsOpenLimit);

  // Connects, consumes, and reconnects after every failure; returns (successfully) only once the
  // shutdown flag is true.
  boost::asio::awaitable<std::expected<void, std::string>> run();

  // One connection's life: success when it ended for shutdown, else the reason it ended.
  boost::asio::awaitable<std::expected<void, std::string>> connect_and_consume();

 private:
  std::string url_;
  QueueSender<AlertEvent> events_;
  WatchReceiver<bool> shutdown_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds open_limit_;
  // A network change drops the connection and connects again at once.
  WatchReceiver<NetworkChange> network_ = network_changes().subscribe();
};

}  // namespace kestrune
