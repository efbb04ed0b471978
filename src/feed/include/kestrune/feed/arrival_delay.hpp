#pragma once

// How late alerts reach this desktop, told on the service's clock.
//
// The desktop's clock may be off by seconds. The service stamps its Status and Ping messages with
// their send time; the lowest (arrival - send) seen over the last minute is the desktop clock's
// lead over the service's (plus the quickest trip), and it is taken off every arrival, so a
// skewed clock does not make every alert look late.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "kestrune/model/time.hpp"

namespace kestrune {

class ArrivalDelay {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::chrono::seconds kWindow{60};

  // A Status or Ping the service sent at `sent_at` arrived at `arrived` (desktop clock).
  void on_heartbeat(UtcTime sent_at, UtcTime arrived);
  // The desktop clock's lead over the service's; zero with no heartbeat in the last minute.
  Duration skew(UtcTime now) const;
  // `arrived` told on the service's clock.
  UtcTime service_time(UtcTime arrived) const;
  // Counts a live alert raised at `timestamp` that arrived at `arrived`; returns its arrival on
  // the service's clock.
  UtcTime on_alert(UtcTime timestamp, UtcTime arrived);
  // The median lateness of the alerts that arrived in the last minute; none without any.
  std::optional<Duration> median_delay(UtcTime now) const;

 private:
  struct Sample {
    UtcTime at;
    Duration value;
  };
  Duration skew_locked(UtcTime now) const;

  mutable std::mutex mutex_;
  mutable std::deque<Sample> heartbeats_;
  mutable std::deque<Sample> delays_;
};

// The system clock as a UtcTime.
UtcTime utc_now();

}  // namespace kestrune
