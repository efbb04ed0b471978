/*
 * Replays heartbeats and alerts with known lags through ArrivalDelay and checks the clock skew and
 * median alert delay it reports. The table test turns each lag into a service stamp and feeds the
 * arrivals in list order, because an alert's delay depends on the heartbeats that came before it.
 * The FeedHealth test then compares the whole JSON text, so key order and null fields count too.
 */
#include "kestrune/feed/arrival_delay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/feed/feed_health.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

const UtcTime kT0 = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 14h;

// The cast cuts off fractions of a nanosecond, so a decimal such as 10.02 may land slightly short;
// the table's checks allow 1e-6 s for that.
UtcTime at(double seconds) {
  return kT0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(seconds));
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Something that reached the desktop at `arrived` (desktop clock), `lag` seconds after the
// service's stamp on it (a heartbeat's send time, or an alert's timestamp).
struct Arrival {
  enum Kind { heartbeat, alert } kind;
  double arrived;
  double lag;
};

struct Case {
  std::string name;
  std::vector<Arrival> arrivals;
  double now;
  double skew;
  std::optional<double> median;
};

TEST(ArrivalDelay, SkewIsTheLowestHeartbeatLagOfTheLastMinuteAndIsTakenOffEveryAlert) {
  // With the desktop 10 s ahead, the lowest lag is 10.02, so the alerts count as 0.50 and 0.10 and
  // the median is their mean, 0.30. In the last case the first alert keeps its 8.0, as no
  // heartbeat had come yet, the second becomes 8.0 - 5.0 = 3.0, and the median is 5.5.
  const std::vector<Case> cases = {
      {"no heartbeat: nothing taken off",
       {{Arrival::alert, 1, 1.0}, {Arrival::alert, 2, 3.0}, {Arrival::alert, 3, 2.0}},
       4,
       0,
       2.0},
      {"no alert: no median", {{Arrival::heartbeat, 1, 0.2}}, 2, 0.2, std::nullopt},
      {"desktop 10 s ahead: alerts are not late",
       {{Arrival::heartbeat, 0, 10.30},
        {Arrival::heartbeat, 30, 10.02},
        {Arrival::heartbeat, 31, 10.05},
        {Arrival::alert, 32, 10.52},
        {Arrival::alert, 33, 10.12}},
       34,
       10.02,
       0.30},
      {"desktop 5 s behind: a 3 s late alert shows 3 s",
       {{Arrival::heartbeat, 0, -4.98}, {Arrival::alert, 1, -1.98}},
       2,
       -4.98,
       3.0},
      {"a heartbeat older than a minute no longer counts",
       {{Arrival::heartbeat, 0, 10.0}, {Arrival::heartbeat, 50, 12.0}},
       61,
       12.0,
       std::nullopt},
      {"with no heartbeat left in the window the skew is zero again",
       {{Arrival::heartbeat, 0, 10.0}},
       60.5,
       0,
       std::nullopt},
      {"alerts older than a minute leave the median; an even count takes the middle two",
       {{Arrival::alert, 0, 50.0},
        {Arrival::alert, 40, 1.0},
        {Arrival::alert, 41, 2.0},
        {Arrival::alert, 42, 4.0},
        {Arrival::alert, 43, 9.0}},
       70,
       0,
       3.0},
      {"an alert counts with the skew known when it arrived",
       {{Arrival::alert, 0, 8.0}, {Arrival::heartbeat, 1, 5.0}, {Arrival::alert, 2, 8.0}},
       3,
       5.0,
       5.5},
  };
  for (const Case& c : cases) {
    ArrivalDelay delay;
    for (const Arrival& a : c.arrivals) {
      const UtcTime arrived = at(a.arrived);
      const UtcTime stamp = arrived - (at(a.lag) - kT0);
      if (a.kind == Arrival::heartbeat) {
        delay.on_heartbeat(stamp, arrived);
      } else {
        const UtcTime on_service_clock = delay.on_alert(stamp, arrived);
        // Can be exact: both sides are whole nanoseconds, and the skew is asked for at the alert's
        // own arrival, before a later heartbeat can change it.
        EXPECT_EQ(on_service_clock, arrived - delay.skew(arrived)) << c.name;
      }
    }
    EXPECT_NEAR(seconds(delay.skew(at(c.now))), c.skew, 1e-6) << c.name;
    const auto median = delay.median_delay(at(c.now));
    // A mismatch ends the test here, so *c.median below is read only when both sides hold a value.
    ASSERT_EQ(median.has_value(), c.median.has_value()) << c.name;
    if (median) {
      EXPECT_NEAR(seconds(*median), *c.median, 1e-6) << c.name;
    }
  }
}

TEST(ArrivalDelay, ServiceTimeTakesTheSkewOffWithoutCountingAnAlert) {
  ArrivalDelay delay;
  // The lag of 2.5 s becomes the skew, so desktop second 10 is service second 7.5.
  delay.on_heartbeat(at(0), at(2.5));
  EXPECT_EQ(delay.service_time(at(10)), at(7.5));
  EXPECT_FALSE(delay.median_delay(at(10)));
}

TEST(FeedHealth, SnapshotHasEachFeedsStateLastMessageAndTheAlertDelay) {
  FeedHealth health;
  const auto ms = [](double t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(at(t).time_since_epoch()).count());
  };
  EXPECT_EQ(health.to_json(at(0)),
            R"({"alerts":{"state":"down","last_message_ms":null,"median_delay_ms":null,)"
            R"("skew_ms":0},"patterns":{"state":"down","last_message_ms":null},)"
            R"("news":{"state":"down","last_message_ms":null}})");

  // State and last message are set separately: patterns below gets a message while still down,
  // news a state but no message.
  health.set_state(FeedId::alerts, FeedState::connected);
  health.set_state(FeedId::news, FeedState::connecting);
  health.on_message(FeedId::alerts, at(1.5));
  health.on_message(FeedId::patterns, at(2));
  health.arrival().on_heartbeat(at(0), at(1));   // the desktop clock runs 1 s ahead
  // The raw lag is 1.25 s, less the 1 s skew: 250 ms. The heartbeat has to go in first for that.
  health.arrival().on_alert(at(0.25), at(1.5));  // so this one was 0.25 s late
  EXPECT_EQ(health.to_json(at(3)),
            R"({"alerts":{"state":"connected","last_message_ms":)" + ms(1.5) +
                R"(,"median_delay_ms":250,"skew_ms":1000},"patterns":{"state":"down",)"
                R"("last_message_ms":)" +
                ms(2) + R"(},"news":{"state":"connecting","last_message_ms":null}})");
}

}  // namespace
}  // namespace kestrune
