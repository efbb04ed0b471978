#pragma once

// Alerts published while the alert feed was down: as soon as the feed is back, the recent alert
// history is fetched once and every alert from the newest one held before the drop on, and not
// held already, goes through the intake, oldest first, marked recovered. The alert list, the
// page and the cache then look as if the connection had never dropped.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

// How many recent alerts one gap-fill asks the service for.
inline constexpr std::int64_t kGapFillLimit = 100;

class GapFill {
 public:
  GapFill(SharedSettings settings, SharedAlerts alerts, SharedNotify cache_notify,
          std::shared_ptr<EventSink> sink, WatchReceiver<bool> shutdown);

  // Every connection change of the alert feed, in order. The first Connected after a drop runs
  // the fill before it returns (the history query is bounded by its own time limit, and ends
  // early on shutdown), so live alerts queued meanwhile come after the recovered ones.
  boost::asio::awaitable<void> on_connection(bool connected);

  // True, once, for a live alert that the last fill has taken already (the service had it in
  // its history and sent it live too); the caller then drops it.
  bool already_recovered(const AlertRow& row);

 private:
  using Key = std::tuple<std::string, UtcTime, AlertType>;
  boost::asio::awaitable<void> fill(UtcTime after);

  SharedSettings settings_;
  SharedAlerts alerts_;
  SharedNotify cache_notify_;
  std::shared_ptr<EventSink> sink_;
  WatchReceiver<bool> shutdown_;
  bool connected_ = false;
  // Set while the feed is down after having been up: only alerts from this instant on are missed.
  std::optional<UtcTime> missed_after_;
  std::set<Key> recovered_;
};

}  // namespace kestrune
