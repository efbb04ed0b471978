#include "kestrune/feed/gap_fill.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>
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

// The history's alerts from `after` on, in the order they happened (the service answers newest
// first, and alerts raised together share their millisecond).
std::vector<AlertRow> missed_in_order(std::vector<AlertRow> history, UtcTime after) {
  std::vector<AlertRow> missed;
  for (AlertRow& row : history) {
    if (row.timestamp >= after) missed.push_back(std::move(row));
  }
  std::reverse(missed.begin(), missed.end());
  std::stable_sort(missed.begin(), missed.end(),
                   [](const AlertRow& a, const AlertRow& b) { return a.timestamp < b.timestamp; });
  return missed;
}

}  // namespace

struct GapFill::Inbox {
  explicit Inbox(std::shared_ptr<Notify> answered) : answered(std::move(answered)) {}
  void put(Answer answer) {
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    }
    answered->notify();
  }
  std::vector<Answer> take() {
    std::lock_guard lock(mutex);
    return std::exchange(answers, {});
  }
  std::shared_ptr<Notify> answered;
  std::mutex mutex;
  std::vector<Answer> answers;
};

GapFill::GapFill(SharedSettings settings, SharedAlerts alerts, SharedNotify cache_notify,
                 std::shared_ptr<EventSink> sink, WatchReceiver<bool> shutdown,
                 std::shared_ptr<Notify> answered)
    : settings_(std::move(settings)),
      alerts_(std::move(alerts)),
      cache_notify_(std::move(cache_notify)),
      sink_(std::move(sink)),
      shutdown_(std::move(shutdown)),
      inbox_(std::make_shared<Inbox>(std::move(answered))) {}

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
  co_await start_fill(after);
}

asio::awaitable<void> GapFill::start_fill(UtcTime after) {
  api::ApiContext ctx;
  {
    auto s = co_await settings_->read();
    if (!s->gap_fill) co_return;
    ctx = api::api_context_from(*s);
  }
  ++pending_;
  // The query is bounded by its own time limit and ends early on shutdown; its answer always
  // reaches the inbox, so `pending_` comes back down. (Each step is a statement of its own:
  // g++ 12 mishandles temporaries in a full expression that holds a co_await.)
  auto executor = co_await asio::this_coro::executor;
  auto query = [](api::ApiContext ctx, UtcTime after, WatchReceiver<bool> shutdown,
                  std::shared_ptr<Inbox> inbox) -> asio::awaitable<void> {
    auto outcome = co_await (api::fetch_recent_alert_rows(std::move(ctx), kGapFillLimit) ||
                             until_raised(shutdown));
    if (outcome.index() == 1) {
      inbox->put({after, std::unexpected(std::string("shutting down"))});
    } else {
      inbox->put({after, std::move(std::get<0>(outcome))});
    }
  }(std::move(ctx), after, shutdown_, inbox_);
  asio::co_spawn(executor, std::move(query), [inbox = inbox_, after](std::exception_ptr e) {
    if (e) inbox->put({after, std::unexpected(std::string("the query ended abnormally"))});
  });
}

asio::awaitable<void> GapFill::take_answers() {
  std::vector<Answer> answers = inbox_->take();
  pending_ -= std::min(pending_, answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].rows) {
      if (!shutdown_.get())
        log().warn("Could not recover alerts missed while disconnected: {}",
                   answers[i].rows.error());
      continue;
    }
    // Plain functions around one co_await: g++ 12 has mishandled loops and temporaries in
    // coroutine bodies here (rows lost or freed twice).
    std::vector<AlertRow> missed = missed_in_order(std::move(*answers[i].rows), answers[i].after);
    const std::vector<AlertRow> taken = co_await process_recovered_rows(
        std::move(missed), settings_, alerts_, cache_notify_, sink_);
    remember(taken);
  }
}

void GapFill::remember(const std::vector<AlertRow>& taken) {
  for (const AlertRow& row : taken)
    recovered_.insert(Key{row.symbol, row.timestamp, row.alert_type});
  log().info("Recovered {} alerts missed while disconnected", taken.size());
}

bool GapFill::already_recovered(const AlertRow& row) {
  if (recovered_.empty()) return false;
  return recovered_.erase(Key{row.symbol, row.timestamp, row.alert_type}) > 0;
}

}  // namespace kestrune
