#pragma once

// Alerts published while the alert feed was down: as soon as the feed is back, the recent alert
// history is fetched once, beside the live stream, and every alert from the newest one held
// before the drop on, and not held already, goes through the intake marked recovered, in its
// place by time. The alert list, the page and the cache then look as if the connection had
// never dropped, and no live alert ever waits for the history query.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

// How many recent alerts one gap-fill asks the service for.
inline constexpr std::int64_t kGapFillLimit = 100;

class GapFill {
 public:
  // `answered` is notified whenever a history query has its answer (or its failure) waiting.
  GapFill(SharedSettings settings, SharedAlerts alerts, SharedNotify cache_notify,
          std::shared_ptr<EventSink> sink, WatchReceiver<bool> shutdown,
          std::shared_ptr<Notify> answered);

  // Every connection change of the alert feed, in order. The first Connected after a drop starts
  // the history query as a task of its own and returns at once.
  boost::asio::awaitable<void> on_connection(bool connected);

  // Takes the answers that came in: the missed alerts go through the intake; a failed or timed
  // out query is logged and dropped. Run by the feed's own task, so the intake stays serial.
  boost::asio::awaitable<void> take_answers();

  // Queries started whose answers have not been taken yet.
  std::size_t pending() const { return pending_; }

  // True, once, for a live alert that a fill has taken already (the service had it in its
  // history and sent it live too); the caller then drops it.
  bool already_recovered(const AlertRow& row);

  struct Answer {
    UtcTime after;
    std::expected<std::vector<AlertRow>, std::string> rows;
  };
  struct Inbox;

 private:
  using Key = std::tuple<std::string, UtcTime, AlertType>;
  boost::asio::awaitable<void> start_fill(UtcTime after);
  void remember(const std::vector<AlertRow>& taken);

  SharedSettings settings_;
  SharedAlerts alerts_;
  SharedNotify cache_notify_;
  std::shared_ptr<EventSink> sink_;
  WatchReceiver<bool> shutdown_;
  std::shared_ptr<Inbox> inbox_;
  std::size_t pending_ = 0;
  bool connected_ = false;
  // Set while the feed is down after having been up: only alerts from this instant on are missed.
  std::optional<UtcTime> missed_after_;
  std::set<Key> recovered_;
};

}  // namespace kestrune
