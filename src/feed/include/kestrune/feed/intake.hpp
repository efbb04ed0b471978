#pragma once

// What happens to an alert once the supervisor has it: the minimum tier, the bounded alert
// list, the cache writer's wake-up and the page events.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/model/news_context.hpp"

namespace kestrune {

// Applies `min_tier`, appends the row (dropping the oldest one when the list grows beyond
// `max_alerts`), wakes the cache writer, emits "new-alert" and, for tier A with sound on,
// "audio-alert". A row below the minimum tier is dropped without a trace.
boost::asio::awaitable<void> process_alert_row(AlertRow row, SharedSettings settings,
                                               SharedAlerts alerts, SharedNotify cache_notify,
                                               std::shared_ptr<EventSink> sink);

// Emits "news-context" with the context; nothing is stored.
void forward_news_context(const NewsContext& context, EventSink& sink);

}  // namespace kestrune
