#pragma once

// The application's shared state: one per process, made by the start-up step. Every member is a
// shared handle, so each task holds its own references to the same objects.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <vector>

#include "kestrune/feed/shared_state.hpp"
#include "kestrune/feed/supervisor.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

struct AppState {
  SharedAlerts alerts;
  SharedFlag connection_status;
  SharedFlag pattern_connection_status;
  SharedFlag news_connection_status;
  WatchSender<bool> shutdown_tx;
  SharedSettings settings;
  QueueSender<ReconnectConfig> reconnect_tx;
  QueueSender<WsReconnectConfig> pattern_reconnect_tx;
  QueueSender<WsReconnectConfig> news_reconnect_tx;
  SharedNotify cache_notify;
  std::filesystem::path cache_path;
};

// AppState with the receiving ends that go to the three feed tasks.
struct AppStateParts {
  AppState state;
  QueueReceiver<ReconnectConfig> reconnect_rx;
  QueueReceiver<WsReconnectConfig> pattern_reconnect_rx;
  QueueReceiver<WsReconnectConfig> news_reconnect_rx;
};

// Builds the state: shutdown signal false, the three single-slot reconnect queues, `alerts`
// holding `cached_alerts` (oldest first), the three flags false, `settings`, the cache notifier.
// `executor` is the task runtime's.
AppStateParts make_app_state(boost::asio::any_io_executor executor, RuntimeSettings settings,
                             std::vector<AlertRow> cached_alerts, std::filesystem::path cache_path);

}  // namespace kestrune
