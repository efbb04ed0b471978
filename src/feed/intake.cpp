#include "kestrune/feed/intake.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "kestrune/feed/cooldown.hpp"
#include "kestrune/feed/feed_health.hpp"

// g++ 12 at -O2 reports the coroutine frame's own operator delete as mismatched with its
// operator new in process_alert_row (a false positive: both are Asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune {

namespace {

struct IntakeSettings {
  int min_rank = 2;
  std::uint64_t max_alerts = 0;
  bool audio_alerts = false;
  std::chrono::seconds cooldown{0};
};

boost::asio::awaitable<IntakeSettings> read_intake_settings(const SharedSettings& settings) {
  std::string min_tier;
  IntakeSettings out;
  {
    auto s = co_await settings->read();
    min_tier = s->min_tier;
    out.max_alerts = s->max_alerts;
    out.audio_alerts = s->audio_alerts;
    out.cooldown = std::chrono::seconds(s->alert_cooldown_secs);
  }
  std::transform(min_tier.begin(), min_tier.end(), min_tier.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  out.min_rank = tier_rank(tier_from_str_lenient(min_tier));
  co_return out;
}

void append_bounded(AlertList& list, AlertRow row, std::uint64_t max_alerts) {
  list.push_back(std::move(row));
  // One row out per row in: a lowered bound is reached only through other operations.
  if (list.size() > max_alerts) list.pop_front();
}

// A recovered alert is older than the live ones that came after the reconnect: it goes where its
// time puts it, not at the end. The list is in arrival order, which is time order for live rows.
void insert_by_time_bounded(AlertList& list, AlertRow row, std::uint64_t max_alerts) {
  auto at = list.end();
  while (at != list.begin() && std::prev(at)->timestamp > row.timestamp) --at;
  list.insert(at, std::move(row));
  if (list.size() > max_alerts) list.pop_front();
}

// Copies of the symbol: rows may leave the list while the keys are in use.
// Kept as it is written: to the millisecond.
UtcTime to_millis(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

using AlertKey = std::tuple<std::string, UtcTime, AlertType>;

AlertKey key_of(const AlertRow& row) {
  return {row.symbol, row.timestamp, row.alert_type};
}

}  // namespace

boost::asio::awaitable<void> process_alert_row(AlertRow row, SharedSettings settings,
                                               SharedAlerts alerts, SharedNotify cache_notify,
                                               std::shared_ptr<EventSink> sink) {
  // Stamped on arrival, whatever the row says: only this client knows when it got here.
  row.recovered = false;
  row.cooldown_repeat = false;
  row.received_at = to_millis(feed_health().arrival().on_alert(row.timestamp, utc_now()));

  const IntakeSettings s = co_await read_intake_settings(settings);
  if (tier_rank(row.tier) > s.min_rank) co_return;

  std::string json;
  bool tone = false;
  {
    // Decided under the list's lock, so two alerts of one symbol and kind arriving together
    // cannot both be the first.
    auto list = co_await alerts->lock();
    row.cooldown_repeat = is_cooldown_repeat(*list, row, s.cooldown);
    tone = s.audio_alerts && row.tier == QualityTier::A && !row.cooldown_repeat;
    json = to_json(row);
    append_bounded(*list, std::move(row), s.max_alerts);
  }
  cache_notify->notify();
  emit_event(*sink, "new-alert", std::move(json));
  if (tone) emit_event(*sink, "audio-alert", "null");
}

boost::asio::awaitable<std::vector<AlertRow>> process_recovered_rows(
    std::vector<AlertRow> rows, SharedSettings settings, SharedAlerts alerts,
    SharedNotify cache_notify, std::shared_ptr<EventSink> sink) {
  const IntakeSettings s = co_await read_intake_settings(settings);
  const UtcTime received_at = to_millis(feed_health().arrival().service_time(utc_now()));
  std::vector<AlertRow> taken;
  {
    // One hold of the lock for the check and the appends, so that nothing slips in between.
    auto list = co_await alerts->lock();
    std::set<AlertKey> held;
    for (const AlertRow& r : *list) held.insert(key_of(r));
    for (AlertRow& row : rows) {
      if (tier_rank(row.tier) > s.min_rank || !held.insert(key_of(row)).second) continue;
      row.recovered = true;
      row.cooldown_repeat = false;
      row.received_at = received_at;
      taken.push_back(std::move(row));
      insert_by_time_bounded(*list, taken.back(), s.max_alerts);
    }
  }
  if (taken.empty()) co_return taken;
  cache_notify->notify();
  // No "audio-alert": the moment these alerts called for has passed.
  for (const AlertRow& row : taken) emit_event(*sink, "new-alert", to_json(row));
  co_return taken;
}

void forward_news_context(const NewsContext& context, EventSink& sink) {
  emit_event(sink, "news-context", to_json(context));
}

}  // namespace kestrune
