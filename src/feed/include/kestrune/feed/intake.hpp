#pragma once

// What happens to an alert once the supervisor has it: the minimum tier, the bounded alert
// list, the cache writer's wake-up and the page events.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/model/news_context.hpp"

namespace kestrune {

// Stamps the row's arrival (`received_at`, on the service's clock) and counts its lateness;
// applies `min_tier`, appends the row (dropping the oldest one when the list grows beyond
// `max_alerts`), wakes the cache writer, emits "new-alert" and, for tier A with sound on,
// "audio-alert". A row below the minimum tier is dropped without a trace.
boost::asio::awaitable<void> process_alert_row(AlertRow row, SharedSettings settings,
                                               SharedAlerts alerts, SharedNotify cache_notify,
                                               std::shared_ptr<EventSink> sink);

// Alerts fetched after the feed came back: each passes the same minimum tier and bound as a live
// one, unless the list already holds the same alert (symbol, timestamp, kind). Taken rows are
// marked recovered, stamped with the current arrival time, put in the list where their time
// places them (before live alerts that are newer), emitted as "new-alert" in the given order
// and make no sound. Returns the rows taken.
boost::asio::awaitable<std::vector<AlertRow>> process_recovered_rows(
    std::vector<AlertRow> rows, SharedSettings settings, SharedAlerts alerts,
    SharedNotify cache_notify, std::shared_ptr<EventSink> sink);

// Emits "news-context" with the context; nothing is stored.
void forward_news_context(const NewsContext& context, EventSink& sink);

}  // namespace kestrune
