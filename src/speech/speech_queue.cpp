/*
 * Keeps one line in speech and folds whatever arrives meanwhile into a single follow-up.
 */
#include "kestrune/speech/speech_queue.hpp"

#include <utility>

namespace kestrune {

std::optional<std::string> SpeechQueue::offer(std::string line) {
  if (!busy_) {
    busy_ = true;
    return line;
  }
  waiting_ = std::move(line);
  ++arrived_;
  return std::nullopt;
}

std::optional<std::string> SpeechQueue::finished() {
  const std::size_t arrived = std::exchange(arrived_, 0);
  if (arrived == 0) {
    busy_ = false;
    return std::nullopt;
  }
  std::string next = std::move(waiting_);
  waiting_.clear();
  // busy_ stays true, as the caller speaks this next: b, c and d waiting give "3 alerts".
  if (arrived > 1) return std::to_string(arrived) + " alerts";
  return next;
}

}  // namespace kestrune
