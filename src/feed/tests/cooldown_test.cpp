/*
 * Checks which alerts is_cooldown_repeat marks as repeats, given the rows already in the list.
 * Each case is a short timeline of arrivals whose marks are joined into a string, one character
 * per arrival, and compared with the expected one.
 */
#include "kestrune/feed/cooldown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_test_support.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  const char* symbol;
  AlertType kind;
  int at_s;  // arrival, seconds from the start
  bool recovered = false;
};

const UtcTime kStart = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}};

// Runs the arrivals through the rule as the intake does (mark, then append) and returns the
// marks: 'R' for a repeat, '.' for a heard alert, 'r' for a recovered row (never a repeat).
std::string marks(const std::vector<Arrival>& arrivals, std::chrono::seconds window) {
  AlertList list;
  std::string out;
  for (const Arrival& a : arrivals) {
    AlertRow row = test::sample_row(a.symbol);
    row.alert_type = a.kind;
    // sample_row gives all rows the same timestamp, so the spacing between arrivals is carried by
    // received_at alone.
    row.received_at = kStart + std::chrono::seconds(a.at_s);
    row.recovered = a.recovered;
    // Asked before the row is appended, so it is judged against earlier rows only; its mark is
    // then stored with it for the later calls to see.
    if (!a.recovered) row.cooldown_repeat = is_cooldown_repeat(list, row, window);
    out += a.recovered ? 'r' : row.cooldown_repeat ? 'R' : '.';
    list.push_back(std::move(row));
  }
  return out;
}

TEST(Cooldown, RepeatsOfOneSymbolAndKindWithinTheWindowFromTheFirst) {
  constexpr auto H = AlertType::hod_break;
  constexpr auto V = AlertType::volume_acceleration;
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::chrono::seconds window;
    std::string expected;
  };
  // In the case where the window runs from the first, second 20 repeats second 0, but 30 is heard,
  // being 30 s after 0 though only 10 s after the repeat. It opens a new window, so 45 is a repeat
  // and 61, 31 s later, is heard.
  const std::vector<Case> cases = {
      {"a burst of one name rings once",
       {{"X", H, 0}, {"X", H, 1}, {"X", H, 2}, {"X", H, 29}},
       30s,
       ".RRR"},
      {"other kind or other symbol is heard", {{"X", H, 0}, {"X", V, 1}, {"Y", H, 2}}, 30s, "..."},
      {"the window runs from the first, not the last",
       {{"X", H, 0}, {"X", H, 20}, {"X", H, 30}, {"X", H, 45}, {"X", H, 61}},
       30s,
       ".R.R."},
      {"exactly at the window's end is heard again", {{"X", H, 0}, {"X", H, 30}}, 30s, ".."},
      {"zero turns it off", {{"X", H, 0}, {"X", H, 0}, {"X", H, 1}}, 0s, "..."},
      {"a recovered row neither opens a cooldown nor ends the walk",
       {{"X", H, 0}, {"X", H, 5, true}, {"X", H, 6}},
       30s,
       ".rR"},
      {"a recovered row alone opens nothing", {{"X", H, 0, true}, {"X", H, 1}}, 30s, "r."},
      {"names in between do not end it",
       {{"X", H, 0}, {"A", H, 1}, {"B", V, 2}, {"X", H, 3}},
       30s,
       "...R"},
  };
  for (const Case& c : cases) EXPECT_EQ(marks(c.arrivals, c.window), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune
