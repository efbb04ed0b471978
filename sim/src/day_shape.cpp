#include "kestrune/sim/day_shape.hpp"

#include <algorithm>
#include <array>

namespace kestrune::sim {
namespace {

constexpr double kDayStart = 4.0;  // market hours
constexpr double kDayEnd = 20.0;

struct Phase {
  std::string_view name;
  double until_hour;
  double factor;  // of the base rate
};

constexpr std::array<Phase, 7> kPhases{{
    {"pre-market", 9.5, 0.1},
    {"open", 10.0, 4.0},
    {"morning", 11.5, 1.0},
    {"midday", 14.0, 0.3},
    {"afternoon", 15.5, 0.8},
    {"close", 16.0, 3.0},
    {"after-hours", kDayEnd, 0.1},
}};

// When the news storms begin, in market hours: one before the open, one in the morning, one in
// the lull, one just before the close.
constexpr std::array<double, 4> kStorms{8.0, 10.75, 13.0, 15.75};

}  // namespace

DayShape::DayShape(double speed, double base_rate, double storm_rate, Seconds storm_length)
    : speed_(std::max(speed, 1e-3)),
      base_rate_(std::max(base_rate, 0.0)),
      storm_rate_(std::max(storm_rate, 0.0)),
      storm_length_(storm_length) {}

DayShape::Seconds DayShape::length() const {
  return Seconds((kDayEnd - kDayStart) * 3600.0 / speed_);
}

DayPoint DayShape::at(Seconds elapsed) const {
  DayPoint p;
  p.market_hour = kDayStart + elapsed.count() * speed_ / 3600.0;
  if (elapsed.count() < 0 || p.market_hour >= kDayEnd) {
    p.phase = "over";
    p.market_hour = std::clamp(p.market_hour, kDayStart, kDayEnd);
    return p;
  }
  for (const Phase& ph : kPhases) {
    if (p.market_hour < ph.until_hour) {
      p.phase = ph.name;
      p.rate = base_rate_ * ph.factor;
      break;
    }
  }
  for (const double start : kStorms) {
    // The storm's start in real time since the day began; it lasts storm_length real seconds.
    const double from = (start - kDayStart) * 3600.0 / speed_;
    if (elapsed.count() >= from && elapsed.count() < from + storm_length_.count()) {
      p.storm = true;
      p.rate = std::max(p.rate, storm_rate_);
    }
  }
  return p;
}

}  // namespace kestrune::sim
