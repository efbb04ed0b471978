#pragma once
// What the speaker says next. Speech is slower than a burst of alerts, so lines never queue up:
// while one line is spoken, at most one waits, a newer one replaces it, and when more than one
// came in meanwhile the speaker says how many ("12 alerts") instead of the last of them.
// Pure logic, no service.

#include <cstddef>
#include <optional>
#include <string>

namespace kestrune {

class SpeechQueue {
 public:
  // A new line: the line to say now when nothing is being said, else nothing (it waits).
  std::optional<std::string> offer(std::string line);
  // The line being said has ended: what to say next, or nothing (the speaker is idle again).
  std::optional<std::string> finished();

  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  std::string waiting_;
  std::size_t arrived_ = 0;  // lines offered while busy
};

}  // namespace kestrune
