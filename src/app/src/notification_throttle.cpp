/*
 * Decides for each alert whether it is shown at once or folded into a later summary. Up to
 * kBurstLimit pass within a sliding kBurstWindow; the rest are counted with their distinct
 * symbols, and the first of them starts the summary's delay. Taking the summary when due empties
 * the batch and clears that start.
 */
#include "kestrune/app/notification_throttle.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

NotificationThrottle::Verdict NotificationThrottle::offer(std::string_view symbol,
                                                          Clock::time_point now) {
  const std::string key(symbol);
  while (!recent_.empty() && now - recent_.front() >= kBurstWindow) recent_.pop_front();
  if (recent_.size() >= kBurstLimit) {
    if (!first_collapsed_) first_collapsed_ = now;
    ++pending_.count;
    if (std::find(pending_.symbols.begin(), pending_.symbols.end(), key) ==
        pending_.symbols.end()) {
      pending_.symbols.push_back(key);
    }
    return Verdict::collapsed;
  }
  // Only shown alerts enter the window, so collapsed ones do not prolong a burst.
  recent_.push_back(now);
  return Verdict::show;
}

std::optional<NotificationThrottle::Clock::time_point> NotificationThrottle::summary_due() const {
  if (!first_collapsed_) return std::nullopt;
  return *first_collapsed_ + kSummaryDelay;
}

std::optional<NotificationThrottle::Summary> NotificationThrottle::take_summary(
    Clock::time_point now) {
  const auto due = summary_due();
  if (!due || now < *due) return std::nullopt;
  first_collapsed_.reset();
  return std::exchange(pending_, Summary{});
}

std::string summary_title(std::size_t count) {
  return std::to_string(count) + " more tier-A alerts";
}

}  // namespace kestrune
