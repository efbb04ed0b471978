/*
 * Estimates how late alerts reach this machine, with the offset between the local clock and the
 * service's clock taken out. Heartbeats supply that offset, on_alert subtracts it and stores the
 * delay that remains, and median_delay condenses the stored delays. One mutex guards both sample
 * queues, which the const queries trim as well.
 */
#include "kestrune/feed/arrival_delay.hpp"

#include <algorithm>
#include <vector>

namespace kestrune {

namespace {

// A burst of 1,000 alerts a second for a minute; beyond that the oldest samples go first.
constexpr std::size_t kMaxSamples = 100'000;

// Drops from the front only, so samples must be queued in arrival order; one exactly kWindow old
// stays.
template <class Deque>
void trim(Deque& samples, UtcTime now) {
  const UtcTime oldest = now - ArrivalDelay::kWindow;
  while (!samples.empty() && samples.front().at < oldest) samples.pop_front();
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void ArrivalDelay::on_heartbeat(UtcTime sent_at, UtcTime arrived) {
  std::lock_guard lock(mutex_);
  trim(heartbeats_, arrived);
  heartbeats_.push_back({arrived, arrived - sent_at});
  if (heartbeats_.size() > kMaxSamples) heartbeats_.pop_front();
}

// The caller must hold mutex_. Transit time only adds to the clock offset, so the smallest
// difference is the closest estimate: of 130, 105 and 180 ms, 105 is taken. With no heartbeat in
// the window the clocks count as equal.
ArrivalDelay::Duration ArrivalDelay::skew_locked(UtcTime now) const {
  trim(heartbeats_, now);
  if (heartbeats_.empty()) return Duration::zero();
  return std::min_element(heartbeats_.begin(), heartbeats_.end(),
                          [](const Sample& a, const Sample& b) { return a.value < b.value; })
      ->value;
}

ArrivalDelay::Duration ArrivalDelay::skew(UtcTime now) const {
  std::lock_guard lock(mutex_);
  return skew_locked(now);
}

UtcTime ArrivalDelay::service_time(UtcTime arrived) const {
  std::lock_guard lock(mutex_);
  return arrived - skew_locked(arrived);
}

UtcTime ArrivalDelay::on_alert(UtcTime timestamp, UtcTime arrived) {
  std::lock_guard lock(mutex_);
  const UtcTime on_service_clock = arrived - skew_locked(arrived);
  trim(delays_, arrived);
  // With a skew of 105 ms, an alert stamped 1000 that arrives at 1405 gets service time 1300 and
  // delay 300.
  delays_.push_back({arrived, on_service_clock - timestamp});
  if (delays_.size() > kMaxSamples) delays_.pop_front();
  return on_service_clock;
}

std::optional<ArrivalDelay::Duration> ArrivalDelay::median_delay(UtcTime now) const {
  std::vector<Duration> values;
  {
    std::lock_guard lock(mutex_);
    trim(delays_, now);
    values.reserve(delays_.size());
    for (const Sample& s : delays_) values.push_back(s.value);
  }
  if (values.empty()) return std::nullopt;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  if (values.size() % 2 == 1) return values[mid];
  const Duration upper = values[mid];
  // nth_element leaves nothing greater than `upper` before `mid`, so the largest value there is
  // the other middle one: 10, 20, 30, 40 gives 20 and 30, hence 25.
  const Duration lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return lower + (upper - lower) / 2;
}

}  // namespace kestrune
