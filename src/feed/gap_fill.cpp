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
  // reaches the inbox, so `pending_` comes back down.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](api::ApiContext ctx, UtcTime after, WatchReceiver<bool> shutdown,
         std::shared_ptr<Inbox> inbox) -> asio::awaitable<void> {
        auto outcome = co_await (api::fetch_recent_alert_rows(std::move(ctx), kGapFillLimit) ||
                                 until_raised(shutdown));
        if (outcome.index() == 1) {
          inbox->put({after, std::unexpected(std::string("shutting down"))});
        } else {
          inbox->put({after, std::move(std::get<0>(outcome))});
        }
      }(std::move(ctx), after, shutdown_, inbox_),
      [inbox = inbox_, after](std::exception_ptr e) {
        if (e) inbox->put({after, std::unexpected(std::string("the query ended abnormally"))});
      });
}

asio::awaitable<void> GapFill::take_answers() {
  std::vector<Answer> answers = inbox_->take();
  for (Answer& answer : answers) {
    if (pending_ > 0) --pending_;
    co_await apply(std::move(answer));
  }
}

bool GapFill::already_recovered(const AlertRow& row) {
  if (recovered_.empty()) return false;
  return recovered_.erase(Key{row.symbol, row.timestamp, row.alert_type}) > 0;
}

asio::awaitable<void> GapFill::apply(Answer answer) {
  if (!answer.rows) {
    if (!shutdown_.get())
      log().warn("Could not recover alerts missed while disconnected: {}", answer.rows.error());
    co_return;
  }
  std::vector<AlertRow> missed;
  for (AlertRow& row : *answer.rows) {
    if (row.timestamp >= answer.after) missed.push_back(std::move(row));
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
