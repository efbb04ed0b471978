#include "kestrune/app/notification_throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune {
namespace {

using V = NotificationThrottle::Verdict;
using Clock = NotificationThrottle::Clock;

Clock::time_point at(double seconds) {
  return Clock::time_point{} + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// One step: an alert of `symbol` (expecting `verdict`), or with no symbol a summary request
// expecting `summary_count` alerts (0: none due yet) from `summary_symbols`.
struct Step {
  double t;
  std::string symbol;
  V verdict = V::show;
  std::size_t summary_count = 0;
  std::vector<std::string> summary_symbols = {};
};

void run_steps(const std::vector<Step>& steps) {
  NotificationThrottle throttle;
  for (const Step& s : steps) {
    if (!s.symbol.empty()) {
      EXPECT_EQ(throttle.offer(s.symbol, at(s.t)), s.verdict) << s.symbol << " at " << s.t;
      continue;
    }
    auto summary = throttle.take_summary(at(s.t));
    if (s.summary_count == 0) {
      EXPECT_FALSE(summary) << "summary at " << s.t;
    } else {
      ASSERT_TRUE(summary) << "summary at " << s.t;
      EXPECT_EQ(summary->count, s.summary_count) << "summary at " << s.t;
      EXPECT_EQ(summary->symbols, s.summary_symbols) << "summary at " << s.t;
    }
  }
}

// Repeats of one symbol are the cooldown's to hold back (the row's mark, read before the
// throttle); the throttle counts a symbol's alerts like any others.
TEST(NotificationThrottle, ASymbolAgainIsCountedLikeAnyOther) {
  run_steps({
      {0, "AAPL"},
      {1, "AAPL"},
      {2, "AAPL"},
      {3, "AAPL", V::collapsed},
      {13, "", V::show, 1, {"AAPL"}},
  });
}

TEST(NotificationThrottle, BurstCollapsesIntoOneSummaryTenSecondsAfterTheFirstHeldBack) {
  run_steps({
      {0, "A"},
      {1, "B"},
      {2, "C"},
      {3, "D", V::collapsed},
      {4, "E", V::collapsed},
      {5, "D", V::collapsed},  // never shown, so held back again rather than a repeat
      {5, "A", V::collapsed},
      {10, "F"},  // the alert of 0 s has left the ten-second window
      {10.5, "G", V::collapsed},
      {12.9, ""},
      {13, "", V::show, 5, {"D", "E", "A", "G"}},
      {13, ""},  // taken: the count starts again
      {15, "H"},
      {16, "I"},
      {17, "J", V::collapsed},  // F, H and I are the three of the last ten seconds
      {26.9, ""},
      {27, "", V::show, 1, {"J"}},
  });
}

TEST(NotificationThrottle, SummaryDueFollowsTheFirstHeldBackAlert) {
  NotificationThrottle throttle;
  EXPECT_FALSE(throttle.summary_due());
  for (const char* s : {"A", "B", "C"}) throttle.offer(s, at(0));
  EXPECT_FALSE(throttle.summary_due());
  throttle.offer("D", at(2));
  throttle.offer("E", at(7));
  EXPECT_EQ(throttle.summary_due(), at(12));
  ASSERT_TRUE(throttle.take_summary(at(12)));
  EXPECT_FALSE(throttle.summary_due());
}

TEST(NotificationThrottle, SummaryTitle) {
  EXPECT_EQ(summary_title(7), "7 more tier-A alerts");
}

}  // namespace
}  // namespace kestrune
