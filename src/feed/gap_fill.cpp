#include "kestrune/feed/gap_fill.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "kestrune/api/api_commands.hpp"
#include "kestrune/feed/feed_health.hpp"
#include "kestrune/feed/intake.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& log() {
  static auto l = logger("feed");
  return *l;
}

}  // namespace

GapFill::GapFill(SharedSettings settings, SharedAlerts alerts, SharedNotify cache_notify,
                 std::shared_ptr<EventSink> sink, WatchReceiver<bool> shutdown)
    : settings_(std::move(settings)),
      alerts_(std::move(alerts)),
      cache_notify_(std::move(cache_notify)),
      sink_(std::move(sink)),
      shutdown_(std::move(shutdown)) {}

asio::awaitable<void> GapFill::on_connection(bool connected) {
  if (connected == connected_) co_return;  // a Status repeating what the transport said
  connected_ = connected;
  if (!connected) {
    // The drop: what is held now is what the service need not send again.
    std::optional<UtcTime> newest;
    {
      auto list = co_await alerts_->lock();
      for (const AlertRow& r : *list)
        newest = newest ? std::max(*newest, r.timestamp) : r.timestamp;
    }
    // From the newest held alert's instant on (others may share it; the intake drops what is
    // held), or from the drop itself, taken to its whole second: the service may stamp alerts
    // more coarsely than this clock reads, and one raised in the same second must not be lost.
    missed_after_ = newest ? *newest
                           : std::chrono::floor<std::chrono::seconds>(
                                 feed_health().arrival().service_time(utc_now()));
    recovered_.clear();
    co_return;
  }
  if (!missed_after_) co_return;  // the first connection of the run
  const UtcTime after = *missed_after_;
  missed_after_.reset();
  co_await fill(after);
}

bool GapFill::already_recovered(const AlertRow& row) {
  if (recovered_.empty()) return false;
  return recovered_.erase(Key{row.symbol, row.timestamp, row.alert_type}) > 0;
}

asio::awaitable<void> GapFill::fill(UtcTime after) {
  api::ApiContext ctx;
  {
    auto s = co_await settings_->read();
    if (!s->gap_fill) co_return;
    ctx = api::api_context_from(*s);
  }
  auto outcome = co_await (api::fetch_recent_alert_rows(std::move(ctx), kGapFillLimit) ||
                           until_raised(shutdown_));
  if (outcome.index() == 1) co_return;
  auto& history = std::get<0>(outcome);
  if (!history) {
    log().warn("Could not recover alerts missed while disconnected: {}", history.error());
    co_return;
  }
  std::vector<AlertRow> missed;
  for (AlertRow& row : *history) {
    if (row.timestamp >= after) missed.push_back(std::move(row));
  }
  // The service answers newest first; the intake takes them in the order they happened.
  std::reverse(missed.begin(), missed.end());
  std::stable_sort(missed.begin(), missed.end(),
                   [](const AlertRow& a, const AlertRow& b) { return a.timestamp < b.timestamp; });
  const auto taken =
      co_await process_recovered_rows(std::move(missed), settings_, alerts_, cache_notify_, sink_);
  for (const AlertRow& row : taken)
    recovered_.insert(Key{row.symbol, row.timestamp, row.alert_type});
  log().info("Recovered {} alerts missed while disconnected", taken.size());
}

}  // namespace kestrune
