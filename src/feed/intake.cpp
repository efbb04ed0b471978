#include "kestrune/feed/intake.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune {

boost::asio::awaitable<void> process_alert_row(AlertRow row, SharedSettings settings,
                                               SharedAlerts alerts, SharedNotify cache_notify,
                                               std::shared_ptr<EventSink> sink) {
  std::string min_tier;
  std::uint64_t max_alerts = 0;
  bool audio_alerts = false;
  {
    auto s = co_await settings->read();
    min_tier = s->min_tier;
    max_alerts = s->max_alerts;
    audio_alerts = s->audio_alerts;
  }
  std::transform(min_tier.begin(), min_tier.end(), min_tier.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (tier_rank(row.tier) > tier_rank(tier_from_str_lenient(min_tier))) co_return;

  // The event's text is made first so that the row itself can move into the list.
  std::string json = to_json(row);
  const bool tone = audio_alerts && row.tier == QualityTier::A;
  {
    auto list = co_await alerts->lock();
    list->push_back(std::move(row));
    // One row out per row in: a lowered bound is reached only through other operations.
    if (list->size() > max_alerts) list->pop_front();
  }
  cache_notify->notify();
  emit_event(*sink, "new-alert", std::move(json));
  if (tone) emit_event(*sink, "audio-alert", "null");
}

void forward_news_context(const NewsContext& context, EventSink& sink) {
  emit_event(sink, "news-context", to_json(context));
}

}  // namespace kestrune
