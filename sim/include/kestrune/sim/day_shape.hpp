#pragma once
// A trading day's shape for the simulator's alert feed: a 16-hour day (04:00 to 20:00, market
// time) run `speed` times faster than real time. The rate follows the day (a quiet pre-market,
// a burst at the open, a midday lull, a burst at the close, a quiet evening), scaled from
// `base_rate`, the morning's rate in alerts per real second; news storms of `storm_rate` alerts
// per real second for `storm_length` real seconds break in at fixed times of the day, at any
// speed.

#include <chrono>
#include <string_view>

namespace kestrune::sim {

struct DayPoint {
  std::string_view phase;  // "pre-market", "open", ... "after-hours"; "over" past the day's end
  bool storm = false;      // inside a news storm
  double rate = 0;         // alerts per real second
  double market_hour = 0;  // 4.0 .. 20.0
};

class DayShape {
 public:
  using Seconds = std::chrono::duration<double>;
  DayShape(double speed, double base_rate, double storm_rate, Seconds storm_length);

  // Where the day stands `elapsed` real time after it began.
  DayPoint at(Seconds elapsed) const;
  Seconds length() const;  // the whole day in real time
  double speed() const { return speed_; }

 private:
  double speed_;
  double base_rate_;
  double storm_rate_;
  Seconds storm_length_;
};

}  // namespace kestrune::sim
