#include "kestrune/app/app_state.hpp"

#include <iterator>

namespace kestrune {

// Builds the shared state at start-up. Each reconnect queue is split here: the sending end stays
// in the state, where commands use it, and the receiving end goes into the returned parts for
// whoever consumes the requests.
AppStateParts make_app_state(boost::asio::any_io_executor executor, RuntimeSettings settings,
                             std::vector<AlertRow> cached_alerts,
                             std::filesystem::path cache_path) {
  AppStateParts parts;
  AppState& s = parts.state;
  s.shutdown_tx = WatchSender<bool>(false);
  std::tie(s.reconnect_tx, parts.reconnect_rx) = make_queue<ReconnectConfig>(executor, kSingleSlot);
  std::tie(s.pattern_reconnect_tx, parts.pattern_reconnect_rx) =
      make_queue<WsReconnectConfig>(executor, kSingleSlot);
  std::tie(s.news_reconnect_tx, parts.news_reconnect_rx) =
      make_queue<WsReconnectConfig>(executor, kSingleSlot);
  // The cached rows are moved one by one into the list, in their stored order.
  s.alerts = std::make_shared<AsyncMutex<AlertList>>(
      executor, AlertList(std::make_move_iterator(cached_alerts.begin()),
                          std::make_move_iterator(cached_alerts.end())));
  s.cache_notify = std::make_shared<Notify>(executor);
  // The three connection flags start as false, so the status commands answer "not connected" until
  // something sets them.
  s.connection_status = std::make_shared<AsyncMutex<bool>>(executor, false);
  s.pattern_connection_status = std::make_shared<AsyncMutex<bool>>(executor, false);
  s.news_connection_status = std::make_shared<AsyncMutex<bool>>(executor, false);
  s.settings = std::make_shared<AsyncRwLock<RuntimeSettings>>(std::move(settings));
  s.cache_path = std::move(cache_path);
  return parts;
}

}  // namespace kestrune
