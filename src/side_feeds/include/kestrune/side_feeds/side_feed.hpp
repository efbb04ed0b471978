#pragma once
// The one connection loop behind the pattern and the news feed consumers.
//
// Connect (the key added to the URL, never logged), announce the connection flag, hand every
// record to the page, answer pings, follow the service's "Status" messages, and after any loss
// pause a fixed 5 seconds before the next attempt (a change of the desktop's network drops the
// connection and ends the pause: the next attempt starts at once). A new configuration while
// connected closes the connection and takes effect after the pause; one during the pause takes
// effect at once. The task ends only on shutdown.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune/model/pattern.hpp"
#include "kestrune/runtime/async_lock.hpp"
#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

inline constexpr std::chrono::seconds kSideFeedPause{5};

// What one text frame of a side feed asks for.
struct SideFeedFrame {
  enum class Kind { record, status, ping };
  Kind kind = Kind::ping;
  std::string record_json;  // the record event's payload (record)
  std::string record_log;   // the DEBUG line for the record (record)
  bool connected = false;   // status
};

// Every text and name that differs between the two feeds.
struct SideFeedKind {
  std::string_view log_source;
  std::string_view record_event;
  std::string_view status_event;
  std::string_view shutdown_requested;         // info
  std::string_view connecting;                 // info, "{}" = URL without key
  std::string_view connect_failed;             // error, "{}" = error
  std::string_view connected;                  // info, "{}" = handshake status
  std::string_view shutting_down;              // info
  std::string_view reconnect_while_connected;  // info
  std::string_view status_received;            // debug, "{}" = true/false
  std::string_view app_ping;                   // info
  std::string_view parse_failed;               // warn, "{} - {}" = error, frame text
  std::string_view ws_ping;                    // info
  std::string_view closed_by_server;           // info, "{}" = close frame
  std::string_view read_error;                 // error, "{}" = error
  std::string_view stream_ended;               // info
  std::string_view reconnecting;               // info
  std::string_view reconnect_skipping_delay;   // info
  std::string_view network_changed;            // info
  std::expected<SideFeedFrame, std::string> (*parse)(std::string_view text);
};

const SideFeedKind& pattern_feed_kind();
const SideFeedKind& news_feed_kind();

// Delivers one event to the page; failures are the sink's own business.
using SideFeedEmit = std::function<void(std::string_view event, std::string json)>;

using ConnectionFlag = AsyncMutex<bool>;

struct SideFeedTask {
  SideFeedEmit emit;
  std::string ws_url;  // without the key
  std::optional<std::string> api_key;
  WatchReceiver<bool> shutdown;
  std::shared_ptr<ConnectionFlag> flag;
  QueueReceiver<WsReconnectConfig> reconnect;
  std::chrono::milliseconds open_limit = kWsOpenLimit;  // connect + TLS + upgrade
};

// Runs the loop on a strand of the caller's executor until shutdown.
boost::asio::awaitable<void> run_side_feed(const SideFeedKind& kind, SideFeedTask task);

// The two task entry points the start-up spawns; `emit` reaches the page.
boost::asio::awaitable<void> start_pattern_consumer(SideFeedEmit emit, std::string ws_url,
                                                    std::optional<std::string> api_key,
                                                    WatchReceiver<bool> shutdown,
                                                    std::shared_ptr<ConnectionFlag> flag,
                                                    QueueReceiver<WsReconnectConfig> reconnect);
boost::asio::awaitable<void> start_news_consumer(SideFeedEmit emit, std::string ws_url,
                                                 std::optional<std::string> api_key,
                                                 WatchReceiver<bool> shutdown,
                                                 std::shared_ptr<ConnectionFlag> flag,
                                                 QueueReceiver<WsReconnectConfig> reconnect);

}  // namespace kestrune
