/*
 * Keeps the latest connection state and message time of each feed and renders them as JSON, with
 * arrival statistics added for alerts. The per-feed fields are independent relaxed atomics, so a
 * report may pair a state with a message time from a slightly different moment.
 */
#include "kestrune/feed/feed_health.hpp"

#include "kestrune/model/json_writer.hpp"

namespace kestrune {

namespace {

std::size_t index(FeedId feed) {
  return static_cast<std::size_t>(feed);
}

std::string_view state_name(FeedState s) {
  switch (s) {
    case FeedState::connected:
      return "connected";
    case FeedState::connecting:
      return "connecting";
    case FeedState::down:
      break;
  }
  // Placed after the switch so that a value matching no enumerator also reads as down.
  return "down";
}

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void FeedHealth::set_state(FeedId feed, FeedState state) {
  feeds_[index(feed)].state.store(state, std::memory_order_relaxed);
}

void FeedHealth::on_message(FeedId feed, UtcTime at) {
  feeds_[index(feed)].last_message_ms.store(millis(at.time_since_epoch()),
                                            std::memory_order_relaxed);
}

FeedState FeedHealth::state(FeedId feed) const {
  return feeds_[index(feed)].state.load(std::memory_order_relaxed);
}

std::string FeedHealth::to_json(UtcTime now) const {
  JsonWriter w;
  w.begin_object();
  // The order must match the numeric values of FeedId, since the position here also picks the
  // entry in feeds_.
  constexpr std::array<std::string_view, 3> kNames = {"alerts", "patterns", "news"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const Feed& f = feeds_[i];
    w.key(kNames[i]).begin_object();
    w.key("state").string(state_name(f.state.load(std::memory_order_relaxed)));
    w.key("last_message_ms");
    // A negative value stands for no message time and becomes null; 0 is still written as a
    // number.
    if (const auto ms = f.last_message_ms.load(std::memory_order_relaxed); ms >= 0) {
      w.int64(ms);
    } else {
      w.null();
    }
    if (i == index(FeedId::alerts)) {
      w.key("median_delay_ms");
      // Null when no alert lies within the window, whereas the skew falls back to 0 without
      // heartbeats.
      if (auto median = arrival_.median_delay(now)) {
        w.int64(millis(*median));
      } else {
        w.null();
      }
      w.key("skew_ms").int64(millis(arrival_.skew(now)));
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

FeedHealth& feed_health() {
  static FeedHealth instance;
  return instance;
}

}  // namespace kestrune
