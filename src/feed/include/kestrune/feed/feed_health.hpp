#pragma once

// What the header's health strip shows about each feed: its state and the time of its last
// message (any message, pings included), and for the alert feed the arrival delay. The feeds'
// connection loops report here; the page reads a snapshot with "get_feed_health".

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "kestrune/feed/arrival_delay.hpp"

namespace kestrune {

enum class FeedId { alerts, patterns, news };
enum class FeedState { down, connecting, connected };

class FeedHealth {
 public:
  void set_state(FeedId feed, FeedState state);
  void on_message(FeedId feed, UtcTime at);
  FeedState state(FeedId feed) const;

  ArrivalDelay& arrival() { return arrival_; }
  const ArrivalDelay& arrival() const { return arrival_; }

  // {"alerts":{"state":"connected","last_message_ms":1741098605120,"median_delay_ms":412,
  //  "skew_ms":-1500},"patterns":{"state":"down","last_message_ms":null},"news":{...}}
  // Times are milliseconds since the Unix epoch on this machine's clock; null when none yet.
  std::string to_json(UtcTime now) const;

 private:
  struct Feed {
    std::atomic<FeedState> state{FeedState::down};
    std::atomic<std::int64_t> last_message_ms{-1};
  };
  std::array<Feed, 3> feeds_;
  ArrivalDelay arrival_;
};

// The one instance of the process, fed by the three feeds' connection loops.
FeedHealth& feed_health();

}  // namespace kestrune
