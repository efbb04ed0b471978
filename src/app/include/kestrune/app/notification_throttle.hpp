#pragma once
// Decides which tier-A alerts become desktop notifications, so a burst does not bury the
// desktop: at most three per ten seconds; the alerts held back are told in one summary ten
// seconds after the first of them. Repeats of one symbol and kind never get here: the intake's
// cooldown marks them, and that mark keeps them from every signal. Pure logic: the caller passes
// the time in.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class NotificationThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kBurstWindow{10};
  static constexpr std::size_t kBurstLimit = 3;
  static constexpr std::chrono::seconds kSummaryDelay{10};

  struct Summary {
    std::size_t count = 0;             // alerts held back since the last summary
    std::vector<std::string> symbols;  // their symbols, first seen first, each once
  };

  enum class Verdict { show, collapsed };

  // One tier-A alert at `now`; `show` means notify it now (and it counts from now on).
  Verdict offer(std::string_view symbol, Clock::time_point now);

  // When the pending summary is due; nothing while no alert is held back.
  std::optional<Clock::time_point> summary_due() const;
  // The summary, once it is due at `now`; taking it starts a new count.
  std::optional<Summary> take_summary(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // shown within the burst window
  std::optional<Clock::time_point> first_collapsed_;
  Summary pending_;
};

// "N more tier-A alerts"
std::string summary_title(std::size_t count);

}  // namespace kestrune
